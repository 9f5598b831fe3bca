// PNG files through the Windows Imaging Component.
#include "../tool/png_file.hpp"

#include "com.hpp"
#include "wide_text.hpp"

#include <windows.h>
#include <wincodec.h>

namespace zelkin::probe::tool {

using windows::ComPtr;

namespace {

std::string failure(const char* step, HRESULT result) {
  char code[16];
  wsprintfA(code, "0x%08lX", static_cast<unsigned long>(result));
  return std::string(step) + " failed (" + code + ")";
}

}  // namespace

std::string write_png(const Picture& picture, const std::string& path) {
  if (picture.width == 0 || picture.height == 0) return "the picture is empty";
  const windows::Apartment apartment;

  ComPtr<IWICImagingFactory> factory;
  HRESULT result = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                    reinterpret_cast<void**>(factory.out()));
  if (FAILED(result)) return failure("starting the image encoder", result);
  ComPtr<IWICStream> stream;
  if (FAILED(result = factory->CreateStream(stream.out()))) return failure("creating the file stream", result);
  const std::wstring wide_path = win32::to_wide(path);
  if (FAILED(result = stream->InitializeFromFilename(wide_path.c_str(), GENERIC_WRITE)))
    return failure("opening the file", result);
  ComPtr<IWICBitmapEncoder> encoder;
  if (FAILED(result = factory->CreateEncoder(GUID_ContainerFormatPng, nullptr, encoder.out())) ||
      FAILED(result = encoder->Initialize(stream.get(), WICBitmapEncoderNoCache)))
    return failure("starting the PNG encoder", result);
  ComPtr<IWICBitmapFrameEncode> frame;
  if (FAILED(result = encoder->CreateNewFrame(frame.out(), nullptr)) || FAILED(result = frame->Initialize(nullptr)) ||
      FAILED(result = frame->SetSize(picture.width, picture.height)))
    return failure("starting the picture", result);
  WICPixelFormatGUID format = GUID_WICPixelFormat32bppRGBA;
  if (FAILED(result = frame->SetPixelFormat(&format))) return failure("choosing the pixel format", result);
  // The encoder may choose another format; the pixels are then converted through a bitmap.
  const UINT stride = picture.width * 4;
  const UINT size = stride * picture.height;
  auto* pixels = const_cast<BYTE*>(picture.rgba.data());
  if (IsEqualGUID(format, GUID_WICPixelFormat32bppRGBA)) {
    result = frame->WritePixels(picture.height, stride, size, pixels);
  } else {
    ComPtr<IWICBitmap> bitmap;
    ComPtr<IWICFormatConverter> converter;
    result = factory->CreateBitmapFromMemory(picture.width, picture.height, GUID_WICPixelFormat32bppRGBA, stride, size,
                                             pixels, bitmap.out());
    if (SUCCEEDED(result)) result = factory->CreateFormatConverter(converter.out());
    if (SUCCEEDED(result))
      result = converter->Initialize(bitmap.get(), format, WICBitmapDitherTypeNone, nullptr, 0.0,
                                     WICBitmapPaletteTypeCustom);
    if (SUCCEEDED(result)) result = frame->WriteSource(converter.get(), nullptr);
  }
  if (FAILED(result)) return failure("writing the pixels", result);
  if (FAILED(result = frame->Commit()) || FAILED(result = encoder->Commit())) return failure("finishing the file", result);
  return {};
}

}  // namespace zelkin::probe::tool
