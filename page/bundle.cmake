# The page's bundling steps, shared by the Linux build (page/CMakeLists.txt, which compiles the
# files into GResource bundles) and the Windows build (cmake/windows.cmake, which compiles them
# into the program as a table). node runs on the build machine in both.
find_program(NODE_EXECUTABLE node REQUIRED NO_CMAKE_FIND_ROOT_PATH)

file(GLOB_RECURSE PAGE_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/page/*.ts ${CMAKE_SOURCE_DIR}/page/*.html ${CMAKE_SOURCE_DIR}/page/*.css
  ${CMAKE_SOURCE_DIR}/page/fonts/*)
list(FILTER PAGE_SOURCES EXCLUDE REGEX "\\.test\\.ts$")

# The OCR engine and its English model, copied from npm packages into OUT/files/ocr, with
# OUT/ocr.gresource.xml listing them.
function(zelkin_copy_ocr_files OUT)
  add_custom_command(
    OUTPUT ${OUT}/ocr.gresource.xml
    COMMAND ${NODE_EXECUTABLE} ${CMAKE_SOURCE_DIR}/scripts/ocr-files.mjs --out ${OUT}
    DEPENDS ${CMAKE_SOURCE_DIR}/scripts/ocr-files.mjs ${CMAKE_SOURCE_DIR}/package-lock.json
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    COMMENT "Copying the OCR engine and model"
    VERBATIM)
endfunction()

# The page bundled with its deployment values into OUT/files, with OUT/page.gresource.xml listing
# the files.
function(zelkin_bundle_page OUT NAME BACKEND_URL PUBLISHABLE_KEY ERROR_REPORT_DSN)
  add_custom_command(
    OUTPUT ${OUT}/page.gresource.xml
    COMMAND ${NODE_EXECUTABLE} ${CMAKE_SOURCE_DIR}/scripts/build-page.mjs
            --out ${OUT}
            --backend-url "${BACKEND_URL}"
            --publishable-key "${PUBLISHABLE_KEY}"
            --error-report-dsn "${ERROR_REPORT_DSN}"
            --version "${PROJECT_VERSION}"
    DEPENDS ${PAGE_SOURCES} ${CMAKE_SOURCE_DIR}/scripts/build-page.mjs ${CMAKE_SOURCE_DIR}/package-lock.json
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    COMMENT "Bundling the page (${NAME})"
    VERBATIM)
endfunction()
