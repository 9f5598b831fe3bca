#include "desktop_duplication.hpp"

#include "com.hpp"

#include <d3d11.h>
#include <dxgi1_2.h>

#include <algorithm>
#include <cstring>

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

}  // namespace

// One monitor's duplication with its graphics device, and the last frame taken from it.
struct DesktopDuplications::Output {
  HMONITOR monitor = nullptr;
  ComPtr<ID3D11Device> device;
  ComPtr<ID3D11DeviceContext> context;
  ComPtr<IDXGIOutputDuplication> duplication;
  ComPtr<ID3D11Texture2D> staging;  // the frame copied where the processor can read it
  RetrySchedule retry;
  // The kept frame: shared with pictures handed out, so a new frame goes to a new buffer while
  // an old picture is still in use.
  std::shared_ptr<std::vector<std::uint8_t>> frame;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  void drop() {
    duplication.reset();
    staging.reset();
    context.reset();
    device.reset();
    frame.reset();
  }

  // A new duplication when none runs and its retry is due.
  bool ready() {
    if (duplication) return true;
    const auto now = RetrySchedule::Clock::now();
    if (!retry.may_try(now)) return false;
    if (!start()) {
      drop();
      retry.failed(now);
      return false;
    }
    retry.succeeded();
    return true;
  }

  bool start() {
    ComPtr<IDXGIAdapter1> adapter;
    ComPtr<IDXGIOutput1> output;
    if (!find_output(monitor, adapter, output)) return false;
    if (FAILED(D3D11CreateDevice(adapter.get(), D3D_DRIVER_TYPE_UNKNOWN, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION,
                                 device.out(), nullptr, context.out())))
      return false;
    // DXGI_ERROR_UNSUPPORTED, E_ACCESSDENIED, DXGI_ERROR_NOT_CURRENTLY_AVAILABLE and the rest all
    // pass with time (a display change, a desktop switch, a program giving the output back); the
    // retry schedule keeps the cost of asking low where they do not.
    if (FAILED(output->DuplicateOutput(device.get(), duplication.out()))) return false;
    DXGI_OUTDUPL_DESC described{};
    duplication->GetDesc(&described);
    // A turned monitor's frames come unturned; GDI gives them as shown.
    return described.Rotation == DXGI_MODE_ROTATION_IDENTITY || described.Rotation == DXGI_MODE_ROTATION_UNSPECIFIED;
  }

  enum class Taken { new_frame, nothing_new, failed };

  // Takes the newest frame, waiting at most `wait_ms` for one.
  Taken take(UINT wait_ms) {
    DXGI_OUTDUPL_FRAME_INFO info{};
    ComPtr<IDXGIResource> resource;
    const HRESULT acquired = duplication->AcquireNextFrame(wait_ms, &info, resource.out());
    if (acquired == DXGI_ERROR_WAIT_TIMEOUT) return Taken::nothing_new;
    if (FAILED(acquired)) {
      // DXGI_ERROR_ACCESS_LOST (a mode change, a desktop switch) and the rest: start afresh at
      // the next look.
      drop();
      return Taken::failed;
    }
    struct Release {
      IDXGIOutputDuplication* duplication;
      ~Release() { duplication->ReleaseFrame(); }
    } release{duplication.get()};
    if (info.LastPresentTime.QuadPart == 0) return Taken::nothing_new;  // only the pointer moved
    ComPtr<ID3D11Texture2D> texture;
    if (FAILED(resource->QueryInterface(IID_ID3D11Texture2D, reinterpret_cast<void**>(texture.out()))))
      return Taken::failed;
    D3D11_TEXTURE2D_DESC description{};
    texture->GetDesc(&description);
    if (description.Format != DXGI_FORMAT_B8G8R8A8_UNORM || description.Width == 0 || description.Height == 0)
      return Taken::failed;
    if (!staging || description.Width != width || description.Height != height) {
      staging.reset();
      D3D11_TEXTURE2D_DESC readable = description;
      readable.Usage = D3D11_USAGE_STAGING;
      readable.BindFlags = 0;
      readable.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
      readable.MiscFlags = 0;
      readable.MipLevels = 1;
      readable.ArraySize = 1;
      if (FAILED(device->CreateTexture2D(&readable, nullptr, staging.out()))) return Taken::failed;
    }
    context->CopyResource(staging.get(), texture.get());
    D3D11_MAPPED_SUBRESOURCE mapped{};
    if (FAILED(context->Map(staging.get(), 0, D3D11_MAP_READ, 0, &mapped))) return Taken::failed;
    const std::size_t row = std::size_t{description.Width} * 4;
    const std::size_t bytes = row * description.Height;
    if (!frame || frame.use_count() > 1 || frame->size() != bytes)
      frame = std::make_shared<std::vector<std::uint8_t>>(bytes);
    for (UINT y = 0; y < description.Height; ++y)
      std::memcpy(frame->data() + row * y, static_cast<const std::uint8_t*>(mapped.pData) + mapped.RowPitch * y, row);
    context->Unmap(staging.get(), 0);
    width = description.Width;
    height = description.Height;
    return Taken::new_frame;
  }
};

DesktopDuplications::DesktopDuplications() = default;
DesktopDuplications::~DesktopDuplications() = default;

DesktopDuplications::Output* DesktopDuplications::output(HMONITOR monitor) {
  auto& kept = outputs_[monitor];
  if (!kept) {
    kept = std::make_unique<Output>();
    kept->monitor = monitor;
  }
  return kept.get();
}

std::optional<std::vector<bool>> DesktopDuplications::look(const std::vector<HMONITOR>& monitors) {
  for (auto it = outputs_.begin(); it != outputs_.end();) {
    if (std::find(monitors.begin(), monitors.end(), it->first) == monitors.end()) it = outputs_.erase(it);
    else ++it;
  }
  std::vector<bool> changed;
  bool told = true;
  for (HMONITOR monitor : monitors) {
    Output& kept = *output(monitor);
    const bool had_frame = kept.frame != nullptr;
    if (!kept.ready()) {
      told = false;
      continue;
    }
    // A new duplication hands over the current picture as its first frame: waiting for it is
    // bounded in case it does not.
    switch (kept.take(had_frame ? 0 : 200)) {
      case Output::Taken::new_frame:
        changed.push_back(true);
        break;
      case Output::Taken::nothing_new:
        changed.push_back(!had_frame);
        if (!had_frame) told = false;  // no picture to stand for this monitor yet
        break;
      case Output::Taken::failed:
        kept.frame.reset();  // no stale picture stands for it
        told = false;
        break;
    }
  }
  if (!told) return std::nullopt;
  return changed;
}

std::optional<CapturedImage> DesktopDuplications::picture(HMONITOR monitor) {
  Output& kept = *output(monitor);
  if (!kept.frame) {
    if (!kept.ready()) return std::nullopt;
    if (kept.take(200) != Output::Taken::new_frame) return std::nullopt;
  }
  PixelView view{kept.frame->data(), kept.width, kept.height, std::size_t{kept.width} * 4, ChannelOrder::bgra, true};
  return CapturedImage{kept.frame, view};
}

}  // namespace zelkin::probe::windows
