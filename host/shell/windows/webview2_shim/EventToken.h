// WebView2.h includes "EventToken.h", as the Windows SDK spells it; mingw-w64 has the same
// declarations in lower case, which a case-sensitive file system does not find.
#pragma once
#include <eventtoken.h>
