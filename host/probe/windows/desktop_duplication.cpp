#include "desktop_duplication.hpp"

#include "com.hpp"

#include <d3d11.h>
#include <dxgi1_2.h>

#include <atomic>
#include <cstring>
#include <vector>

namespace zelkin::probe::windows {

namespace {

// The adapter's output that shows `monitor`.
bool find_output(HMONITOR monitor, ComPtr<IDXGIAdapter1>& adapter, ComPtr<IDXGIOutput1>& output) {
  ComPtr<IDXGIFactory1> factory;
  if (FAILED(CreateDXGIFactory1(IID_IDXGIFactory1, reinterpret_cast<void**>(factory.out())))) return false;
  for (UINT a = 0;; ++a) {
    ComPtr<IDXGIAdapter1> candidate;
    if (factory->EnumAdapters1(a, candidate.out()) != S_OK) return false;
    for (UINT o = 0;; ++o) {
      ComPtr<IDXGIOutput> plain;
      if (candidate->EnumOutputs(o, plain.out()) != S_OK) break;
      DXGI_OUTPUT_DESC description{};
      if (FAILED(plain->GetDesc(&description)) || description.Monitor != monitor) continue;
      if (FAILED(plain->QueryInterface(IID_IDXGIOutput1, reinterpret_cast<void**>(output.out())))) return false;
      candidate->AddRef();
      *adapter.out() = candidate.get();
      return true;
    }
  }
}

// Set once the system has said it cannot duplicate at all, so later pictures go straight to GDI
// instead of building a graphics device every time.
std::atomic<bool> unsupported{false};

}  // namespace

std::optional<CapturedImage> duplicate_monitor(HMONITOR monitor) {
  if (unsupported.load(std::memory_order_relaxed)) return std::nullopt;
  ComPtr<IDXGIAdapter1> adapter;
  ComPtr<IDXGIOutput1> output;
  if (!find_output(monitor, adapter, output)) return std::nullopt;
  ComPtr<ID3D11Device> device;
  ComPtr<ID3D11DeviceContext> context;
  if (FAILED(D3D11CreateDevice(adapter.get(), D3D_DRIVER_TYPE_UNKNOWN, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION,
                               device.out(), nullptr, context.out())))
    return std::nullopt;
  ComPtr<IDXGIOutputDuplication> duplication;
  const HRESULT duplicated_result = output->DuplicateOutput(device.get(), duplication.out());
  // Other failures (the sign-in screen in front, a full-screen switch) pass; these do not.
  if (duplicated_result == E_NOTIMPL || duplicated_result == DXGI_ERROR_UNSUPPORTED) unsupported.store(true);
  if (FAILED(duplicated_result)) return std::nullopt;
  DXGI_OUTDUPL_DESC duplicated{};
  duplication->GetDesc(&duplicated);
  // A turned monitor's frames come unturned; GDI gives them as shown.
  if (duplicated.Rotation != DXGI_MODE_ROTATION_IDENTITY && duplicated.Rotation != DXGI_MODE_ROTATION_UNSPECIFIED)
    return std::nullopt;

  // A new duplication hands over the current picture as its first frame; waiting is bounded in
  // case it does not.
  DXGI_OUTDUPL_FRAME_INFO frame{};
  ComPtr<IDXGIResource> resource;
  if (FAILED(duplication->AcquireNextFrame(200, &frame, resource.out()))) return std::nullopt;
  struct Release {
    IDXGIOutputDuplication* duplication;
    ~Release() { duplication->ReleaseFrame(); }
  } release{duplication.get()};
  if (frame.LastPresentTime.QuadPart == 0) return std::nullopt;  // only a pointer change, no picture

  ComPtr<ID3D11Texture2D> texture;
  if (FAILED(resource->QueryInterface(IID_ID3D11Texture2D, reinterpret_cast<void**>(texture.out()))))
    return std::nullopt;
  D3D11_TEXTURE2D_DESC description{};
  texture->GetDesc(&description);
  if (description.Format != DXGI_FORMAT_B8G8R8A8_UNORM || description.Width == 0 || description.Height == 0)
    return std::nullopt;
  // The frame lives on the graphics card: copy it to a texture the processor can read.
  D3D11_TEXTURE2D_DESC readable = description;
  readable.Usage = D3D11_USAGE_STAGING;
  readable.BindFlags = 0;
  readable.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
  readable.MiscFlags = 0;
  readable.MipLevels = 1;
  readable.ArraySize = 1;
  ComPtr<ID3D11Texture2D> staging;
  if (FAILED(device->CreateTexture2D(&readable, nullptr, staging.out()))) return std::nullopt;
  context->CopyResource(staging.get(), texture.get());
  D3D11_MAPPED_SUBRESOURCE mapped{};
  if (FAILED(context->Map(staging.get(), 0, D3D11_MAP_READ, 0, &mapped))) return std::nullopt;

  auto pixels = std::make_shared<std::vector<std::uint8_t>>(std::size_t{description.Width} * description.Height * 4);
  const std::size_t row = std::size_t{description.Width} * 4;
  for (UINT y = 0; y < description.Height; ++y)
    std::memcpy(pixels->data() + row * y, static_cast<const std::uint8_t*>(mapped.pData) + mapped.RowPitch * y, row);
  context->Unmap(staging.get(), 0);
  PixelView view{pixels->data(), description.Width, description.Height, row, ChannelOrder::bgra, true};
  return CapturedImage{std::move(pixels), view};
}

}  // namespace zelkin::probe::windows
