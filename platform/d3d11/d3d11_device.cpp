// The device, its resources and views, and D3D11CreateDevice.
#include "d3d11/d3d11_cpu.h"

#include <algorithm>
#include <cstring>
#include <strings.h>

namespace d3d11cpu {

// A function-local static, so the counter exists before the first Live object is built. Every Live
// constructor adds one and every destructor takes one away, so a value of zero means every object
// the layer handed out has been freed.
std::atomic<long>& LiveCount() {
  static std::atomic<long> count{0};
  return count;
}

// NV12 counts one byte: the luma texel. GetPlane gives the interleaved chroma plane its own 2
// bytes per texel. A result of 0 makes CreateTexture2D reject the format.
int BytesPerPixel(DXGI_FORMAT format) {
  switch (format) {
    case DXGI_FORMAT_R8_UNORM:
    case DXGI_FORMAT_NV12:
      return 1;
    case DXGI_FORMAT_R8G8_UNORM:
      return 2;
    case DXGI_FORMAT_B8G8R8A8_UNORM:
    case DXGI_FORMAT_R8G8B8A8_UNORM:
      return 4;
    default:
      return 0;
  }
}

namespace {

// Rows start 64-byte aligned, as on graphics hardware: callers must honour RowPitch.
uint32_t AlignedPitch(uint32_t bytes) { return (bytes + 63u) & ~63u; }

// Accepts IUnknown, ID3D11DeviceChild and each interface listed in the pack, tested with a fold
// over ||. For example, Buffer passes ID3D11Resource and ID3D11Buffer. A null out-pointer gives
// E_POINTER; a miss clears the out-pointer and gives E_NOINTERFACE.
template <class T, class... Interfaces>
HRESULT AnswerQuery(T* self, REFIID riid, void** object) {
  if (!object) return E_POINTER;
  if (riid == __uuidof(IUnknown) || riid == __uuidof(ID3D11DeviceChild) || ((riid == __uuidof(Interfaces)) || ...)) {
    *object = self;
    self->AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

}  // namespace

void GetDeviceOf(const std::shared_ptr<DeviceCore>& core, ID3D11Device** device);

// ---- textures ------------------------------------------------------------------------------------
uint32_t Texture::PitchOf(const D3D11_TEXTURE2D_DESC& desc) {
  // Width times bytes per pixel, rounded up to 64. For example, 100 RGBA pixels are 400 bytes,
  // which becomes a pitch of 448. For NV12 this is the luma width, and the chroma rows reuse it:
  // their Width/2 texels of 2 bytes have the same byte count.
  return AlignedPitch(desc.Width * BytesPerPixel(desc.Format));
}

// Each slice holds Height rows, plus Height/2 chroma rows for NV12. For example, 1080 rows become
// 1620 rows times the pitch. Given memory is zeroed like the storage this class allocates itself,
// so both kinds start with the same content.
Texture::Texture(std::shared_ptr<DeviceCore> core, const D3D11_TEXTURE2D_DESC& desc, std::shared_ptr<uint8_t> pixels)
    : core_(std::move(core)), desc_(desc), given_(std::move(pixels)) {
  pitch_ = PitchOf(desc);
  size_t rows = desc.Height;
  if (desc.Format == DXGI_FORMAT_NV12) rows += desc.Height / 2;
  sliceBytes_ = size_t(pitch_) * rows;
  if (given_) {
    data_ = given_.get();
    std::memset(data_, 0, sliceBytes_ * desc.ArraySize);
  } else {
    storage_.assign(sliceBytes_ * desc.ArraySize, 0);
    data_ = storage_.data();
  }
  mapped.assign(desc.ArraySize, 0);
}

// Texture carries two interface hierarchies, so each group of IIDs gets its own subobject. The
// DXGI interfaces return the IDXGISurface base; IUnknown and the D3D11 interfaces return the
// ID3D11Texture2D base.
HRESULT Texture::QueryInterface(REFIID riid, void** object) {
  if (!object) return E_POINTER;
  if (riid == __uuidof(IDXGISurface) || riid == __uuidof(IDXGIDeviceSubObject) || riid == __uuidof(IDXGIObject)) {
    *object = static_cast<IDXGISurface*>(this);
    AddRef();
    return S_OK;
  }
  if (riid == __uuidof(IUnknown) || riid == __uuidof(ID3D11DeviceChild) || riid == __uuidof(ID3D11Resource) ||
      riid == __uuidof(ID3D11Texture2D)) {
    *object = static_cast<ID3D11Texture2D*>(this);
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

// GetDeviceOf hands back a reference of its own. That reference is released once QueryInterface
// has added the caller's. After the device's last Release the core holds null, which is reported
// as DXGI_ERROR_DEVICE_REMOVED.
HRESULT Texture::GetDevice(REFIID riid, void** device) {
  if (!device) return E_POINTER;
  ID3D11Device* d = nullptr;
  GetDeviceOf(core_, &d);
  if (!d) {
    *device = nullptr;
    return DXGI_ERROR_DEVICE_REMOVED;
  }
  HRESULT hr = d->QueryInterface(riid, device);
  d->Release();
  return hr;
}

HRESULT Texture::GetParent(REFIID, void** parent) {
  if (parent) *parent = nullptr;
  return E_NOINTERFACE;
}

HRESULT Texture::GetDesc(DXGI_SURFACE_DESC* desc) {
  if (!desc) return E_POINTER;
  desc->Width = desc_.Width;
  desc->Height = desc_.Height;
  desc->Format = desc_.Format;
  desc->SampleDesc = desc_.SampleDesc;
  return S_OK;
}

// SliceData carries out a pending clear before the plane's address is taken. For NV12, plane 1
// starts Height rows into the slice. For 1920x1080 with a pitch of 1920, it starts at byte 2073600
// and holds 960x540 u,v pairs. For other formats the plane argument is ignored.
Plane Texture::GetPlane(UINT slice, int plane) {
  Plane p;
  p.pitch = pitch_;
  p.data = SliceData(slice);
  if (desc_.Format == DXGI_FORMAT_NV12) {
    if (plane == 0) {
      p.width = int(desc_.Width);
      p.height = int(desc_.Height);
      p.bytesPerPixel = 1;
    } else {
      p.data += size_t(pitch_) * desc_.Height;
      p.width = int(desc_.Width / 2);
      p.height = int(desc_.Height / 2);
      p.bytesPerPixel = 2;
    }
    return p;
  }
  p.width = int(desc_.Width);
  p.height = int(desc_.Height);
  p.bytesPerPixel = BytesPerPixel(desc_.Format);
  return p;
}

// Only single-slice 4-byte formats are kept pending; false leaves the clear to the caller. A new
// clear replaces any earlier pending one and forgets its covered rectangles, since its colour goes
// under all of them.
bool Texture::DeferClear(const uint8_t pixel[4]) {
  if (desc_.ArraySize != 1 || BytesPerPixel(desc_.Format) != 4) return false;
  std::memcpy(clearPixel_, pixel, 4);
  clearPending_ = true;
  covered_.clear();
  return true;
}

// Reads data_ directly instead of SliceData, so the pending clear stays pending. Slice 0 is the
// only one, because DeferClear accepts only single-slice textures.
Plane Texture::DrawPlane() {
  Plane p;
  p.pitch = pitch_;
  p.data = data_;
  p.width = int(desc_.Width);
  p.height = int(desc_.Height);
  p.bytesPerPixel = BytesPerPixel(desc_.Format);
  return p;
}

// Once 64 rectangles are held, the next call carries out the clear and adds nothing. Later calls
// return at once because nothing is pending any more.
void Texture::Covered(int x0, int y0, int x1, int y1) {
  if (!clearPending_) return;
  // Many draws over one picture: after too many, the clear is carried out at once.
  if (covered_.size() >= 64) return ResolveClear();
  covered_.push_back(Rect{x0, y0, x1, y1});
}

// The flag is dropped first, so an empty texture also ends with nothing pending. For each row, the
// rectangles that span it become column spans, clamped to the row and sorted by start, and only
// the gaps between them get the clear colour. Example for width 10 with spans [2,5) and [4,7):
// columns 0-1 are filled, x moves to 5 and then to 7, and columns 7-9 are filled.
void Texture::ResolveClear() {
  if (!clearPending_) return;
  clearPending_ = false;
  const int width = int(desc_.Width), height = int(desc_.Height);
  if (width <= 0 || height <= 0) return;
  // One row of the clear colour to copy from.
  std::vector<uint8_t> row(size_t(width) * 4);
  for (int x = 0; x < width; ++x) std::memcpy(row.data() + size_t(x) * 4, clearPixel_, 4);
  std::vector<std::pair<int, int>> spans;  // covered columns of the row at hand
  for (int y = 0; y < height; ++y) {
    spans.clear();
    for (const Rect& r : covered_)
      if (y >= r.y0 && y < r.y1 && r.x1 > r.x0) spans.emplace_back(std::max(r.x0, 0), std::min(r.x1, width));
    std::sort(spans.begin(), spans.end());
    uint8_t* out = data_ + size_t(y) * pitch_;
    int x = 0;
    for (const auto& [a, b] : spans) {
      if (a > x) std::memcpy(out + size_t(x) * 4, row.data(), size_t(a - x) * 4);
      x = std::max(x, b);
    }
    if (x < width) std::memcpy(out + size_t(x) * 4, row.data(), size_t(width - x) * 4);
  }
  covered_.clear();
}

// Goes through GetPlane, so a pending clear is carried out before these rows overwrite part of it.
// A box addresses luma (plane 0) pixels only. Only a null box also copies NV12 chroma.
void Texture::Write(UINT slice, const D3D11_BOX* box, const void* data, UINT rowPitch) {
  const auto* src = static_cast<const uint8_t*>(data);
  Plane luma = GetPlane(slice, 0);
  UINT left = box ? box->left : 0, top = box ? box->top : 0;
  UINT right = box ? box->right : desc_.Width, bottom = box ? box->bottom : desc_.Height;
  size_t rowBytes = size_t(right - left) * luma.bytesPerPixel;
  for (UINT y = top; y < bottom; ++y)
    std::memcpy(luma.data + size_t(y) * luma.pitch + size_t(left) * luma.bytesPerPixel,
                src + size_t(y - top) * rowPitch, rowBytes);
  if (desc_.Format == DXGI_FORMAT_NV12 && !box) {
    // The chroma rows follow the luma rows at the same pitch, as in a mapped NV12 surface.
    Plane chroma = GetPlane(slice, 1);
    // Example: for 1920x1080 with a source pitch of 2048, the chroma rows start 2048 * 1080 bytes
    // into the data.
    const uint8_t* c = src + size_t(rowPitch) * desc_.Height;
    for (int y = 0; y < chroma.height; ++y)
      std::memcpy(chroma.data + size_t(y) * chroma.pitch, c + size_t(y) * rowPitch, size_t(chroma.width) * 2);
  }
}

// The resource's own GetType picks the class. The cast goes through ID3D11Texture2D because that
// is the base of Texture by which it reaches ID3D11Resource.
Texture* AsTexture(ID3D11Resource* resource) {
  if (!resource) return nullptr;
  D3D11_RESOURCE_DIMENSION dim = D3D11_RESOURCE_DIMENSION_UNKNOWN;
  resource->GetType(&dim);
  if (dim != D3D11_RESOURCE_DIMENSION_TEXTURE2D) return nullptr;
  return static_cast<Texture*>(static_cast<ID3D11Texture2D*>(resource));
}

Buffer* AsBuffer(ID3D11Resource* resource) {
  if (!resource) return nullptr;
  D3D11_RESOURCE_DIMENSION dim = D3D11_RESOURCE_DIMENSION_UNKNOWN;
  resource->GetType(&dim);
  if (dim != D3D11_RESOURCE_DIMENSION_BUFFER) return nullptr;
  return static_cast<Buffer*>(static_cast<ID3D11Buffer*>(resource));
}

HRESULT Buffer::QueryInterface(REFIID riid, void** object) {
  return AnswerQuery<Buffer, ID3D11Resource, ID3D11Buffer>(this, riid, object);
}

// ---- views ---------------------------------------------------------------------------------------
HRESULT ShaderResourceView::QueryInterface(REFIID riid, void** object) {
  return AnswerQuery<ShaderResourceView, ID3D11View, ID3D11ShaderResourceView>(this, riid, object);
}

// z = 1.4 reads slice 1 and z = 1.6 reads slice 2. Negative z and NaN both fail z >= 0 and read
// slice 0. With 3 slices, z = 7 clamps to 2, which means texture slice firstSlice_ + 2.
Plane ShaderResourceView::PlaneAt(float z) const {
  // Array indices round to nearest and clamp to the view, so a view of one slice answers
  // for any index (the renderer passes the slice index through the constants as well).
  long index = z >= 0.0f ? long(z + 0.5f) : 0;
  index = std::min<long>(index, long(slices_) - 1);
  return texture_->GetPlane(firstSlice_ + UINT(index), plane_);
}

HRESULT RenderTargetView::QueryInterface(REFIID riid, void** object) {
  return AnswerQuery<RenderTargetView, ID3D11View, ID3D11RenderTargetView>(this, riid, object);
}

template <class Interface>
HRESULT Shader<Interface>::QueryInterface(REFIID riid, void** object) {
  return AnswerQuery<Shader, Interface>(this, riid, object);
}
// The template's QueryInterface is defined only in this file, so both shader kinds are
// instantiated here for the other files that create or use them.
template class Shader<ID3D11VertexShader>;
template class Shader<ID3D11PixelShader>;
HRESULT InputLayout::QueryInterface(REFIID riid, void** object) {
  return AnswerQuery<InputLayout, ID3D11InputLayout>(this, riid, object);
}
HRESULT SamplerState::QueryInterface(REFIID riid, void** object) {
  return AnswerQuery<SamplerState, ID3D11SamplerState>(this, riid, object);
}

// ---- DXGI adapter ------------------------------------------------------------------------------------

namespace {

// Holds no state: GetAdapter makes a new one for each call, and GetParent makes a new factory for
// each call.
class Adapter final : public IDXGIAdapter, public Live {
 public:
  D3D11CPU_REFCOUNTED
  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (!object) return E_POINTER;
    if (riid == __uuidof(IUnknown) || riid == __uuidof(IDXGIObject) || riid == __uuidof(IDXGIAdapter)) {
      *object = static_cast<IDXGIAdapter*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT GetParent(REFIID riid, void** parent) override { return QueryFactory(riid, parent); }
};

// ---- the device -----------------------------------------------------------------------------------------
class Device final : public ID3D11Device, public ID3D10Multithread, public IDXGIDevice, public Live {
 public:
  // The device is published in the core before the context is made, so the context and every later
  // child can find it through GetDeviceOf.
  explicit Device(std::shared_ptr<DeviceCore> core) : core_(std::move(core)) {
    core_->device = static_cast<ID3D11Device*>(this);
    context_ = MakeImmediateContext(core_, this);
  }
  ~Device() override { DestroyImmediateContext(context_); }

  ULONG AddRef() override { return ++refs_; }
  // The decrement and the clearing of core->device happen under deviceMutex, which GetDeviceOf
  // also takes before its AddRef, so no child can take a reference to a device already at zero.
  // The lock is dropped before delete because the mutex lives in the core, which the device's
  // core_ may be the last owner of.
  ULONG Release() override {
    // Children answer GetDevice under the same lock, so none can revive a dying device.
    std::unique_lock<std::mutex> lock(core_->deviceMutex);
    ULONG n = --refs_;
    if (n == 0) {
      core_->device = nullptr;
      lock.unlock();
      delete this;
    }
    return n;
  }
  // IUnknown answers with the ID3D11Device base, the same pointer CoreOf casts back from.
  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (!object) return E_POINTER;
    if (riid == __uuidof(IUnknown) || riid == __uuidof(ID3D11Device)) {
      *object = static_cast<ID3D11Device*>(this);
    } else if (riid == __uuidof(ID3D10Multithread)) {
      *object = static_cast<ID3D10Multithread*>(this);
    } else if (riid == __uuidof(IDXGIDevice) || riid == __uuidof(IDXGIObject)) {
      *object = static_cast<IDXGIDevice*>(this);
    } else {
      *object = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }

  // ---- ID3D11Device
  HRESULT CreateBuffer(const D3D11_BUFFER_DESC* desc, const D3D11_SUBRESOURCE_DATA* initial,
                       ID3D11Buffer** buffer) override {
    // The size must be from 1 byte to 128 MiB.
    if (!desc || desc->ByteWidth == 0 || desc->ByteWidth > (128u << 20)) return E_INVALIDARG;
    // A constant buffer must carry no other bind flag, and its size must be a multiple of 16 and
    // at most 65536 bytes.
    if (desc->BindFlags & D3D11_BIND_CONSTANT_BUFFER) {
      if (desc->BindFlags != D3D11_BIND_CONSTANT_BUFFER || desc->ByteWidth % 16 != 0 || desc->ByteWidth > 65536)
        return E_INVALIDARG;
    }
    if (HRESULT hr = CheckUsage(desc->Usage, desc->BindFlags, desc->CPUAccessFlags, initial != nullptr); FAILED(hr))
      return hr;
    if (initial && !initial->pSysMem) return E_INVALIDARG;
    // A null out-pointer only validates the description: S_FALSE, and nothing is created.
    if (!buffer) return S_FALSE;
    auto* b = new Buffer(core_, *desc);
    // Buffer storage is ByteWidth rounded up to 16 bytes. For example, 20 bytes become 8 floats,
    // so this copy of ByteWidth bytes fits and the tail stays zero.
    if (initial) std::memcpy(b->Data(), initial->pSysMem, desc->ByteWidth);
    *buffer = b;
    return S_OK;
  }

  HRESULT CreateTexture2D(const D3D11_TEXTURE2D_DESC* desc, const D3D11_SUBRESOURCE_DATA* initial,
                          ID3D11Texture2D** texture) override {
    if (texture) *texture = nullptr;
    if (!desc) return E_INVALIDARG;
    const int bpp = BytesPerPixel(desc->Format);
    // Only one mip level, one sample, sides from 1 to 16384 and 1 to 2048 slices are accepted.
    if (bpp == 0 || desc->Width < 1 || desc->Height < 1 || desc->Width > 16384 || desc->Height > 16384 ||
        desc->MipLevels != 1 || desc->ArraySize < 1 || desc->ArraySize > 2048 || desc->SampleDesc.Count != 1 ||
        desc->SampleDesc.Quality != 0)
      return E_INVALIDARG;
    // The chroma plane is half the size in each direction, so both sides must be even.
    if (desc->Format == DXGI_FORMAT_NV12 && (desc->Width % 2 || desc->Height % 2)) return E_INVALIDARG;
    if ((desc->BindFlags & D3D11_BIND_RENDER_TARGET) && desc->Format != DXGI_FORMAT_B8G8R8A8_UNORM &&
        desc->Format != DXGI_FORMAT_R8G8B8A8_UNORM)
      return E_INVALIDARG;
    if (desc->BindFlags & (D3D11_BIND_VERTEX_BUFFER | D3D11_BIND_INDEX_BUFFER | D3D11_BIND_CONSTANT_BUFFER))
      return E_INVALIDARG;
    if (HRESULT hr = CheckUsage(desc->Usage, desc->BindFlags, desc->CPUAccessFlags, initial != nullptr); FAILED(hr))
      return hr;
    const uint64_t rowBytes = uint64_t(desc->Width) * bpp;
    // An upper bound of the allocation: the pitch is at most rowBytes + 63, and the rows are at
    // most twice Height. For example, one 16384x16384 RGBA slice estimates 65599 * 16384 * 2
    // bytes, about 2.1 GB, which is over 1 GiB and so gives E_OUTOFMEMORY.
    const uint64_t bytes = (rowBytes + 63) * desc->Height * 2 * desc->ArraySize;
    if (bytes > (1ull << 30)) return E_OUTOFMEMORY;
    // Initial data needs one entry per slice, each with a pitch that covers a row of plane 0.
    if (initial) {
      for (UINT s = 0; s < desc->ArraySize; ++s)
        if (!initial[s].pSysMem || initial[s].SysMemPitch < rowBytes) return E_INVALIDARG;
    }
    if (!texture) return S_FALSE;
    // Runs after every check, so only a creation that would succeed is counted.
    if (HRESULT hr = InjectedTextureFailure(); FAILED(hr)) return hr;
    auto* t = new Texture(core_, *desc);
    if (initial)
      for (UINT s = 0; s < desc->ArraySize; ++s) t->Write(s, nullptr, initial[s].pSysMem, initial[s].SysMemPitch);
    *texture = t;
    return S_OK;
  }

  HRESULT CreateShaderResourceView(ID3D11Resource* resource, const D3D11_SHADER_RESOURCE_VIEW_DESC* desc,
                                   ID3D11ShaderResourceView** view) override {
    if (view) *view = nullptr;
    Texture* t = AsTexture(resource);
    if (!t || !(t->Desc().BindFlags & D3D11_BIND_SHADER_RESOURCE)) return E_INVALIDARG;
    const D3D11_TEXTURE2D_DESC& td = t->Desc();
    D3D11_SHADER_RESOURCE_VIEW_DESC d{};
    // Without a description the view covers the whole texture: a plain 2D view for one slice, or
    // an array view from slice 0.
    if (desc) {
      d = *desc;
    } else {
      d.Format = td.Format;
      if (td.ArraySize == 1) {
        d.ViewDimension = D3D11_SRV_DIMENSION_TEXTURE2D;
        d.Texture2D.MipLevels = 1;
      } else {
        d.ViewDimension = D3D11_SRV_DIMENSION_TEXTURE2DARRAY;
        d.Texture2DArray.MipLevels = 1;
        d.Texture2DArray.ArraySize = td.ArraySize;
      }
    }
    if (d.Format == DXGI_FORMAT_UNKNOWN) d.Format = td.Format;
    int plane = 0;
    // An NV12 texture is viewed through a format that picks one plane: R8 for luma, R8G8 for
    // chroma. Any other texture needs its own format exactly.
    if (td.Format == DXGI_FORMAT_NV12) {
      // An NV12 texture is read through one view per plane.
      if (d.Format == DXGI_FORMAT_R8_UNORM) plane = 0;
      else if (d.Format == DXGI_FORMAT_R8G8_UNORM) plane = 1;
      else return E_INVALIDARG;
    } else if (d.Format != td.Format) {
      return E_INVALIDARG;
    }
    UINT first = 0, count = 1;
    if (d.ViewDimension == D3D11_SRV_DIMENSION_TEXTURE2D) {
      // Only one mip level exists, so MipLevels may be 1 or -1, meaning all of them.
      if (td.ArraySize != 1 || d.Texture2D.MostDetailedMip != 0 || (d.Texture2D.MipLevels != 1 && d.Texture2D.MipLevels != UINT(-1)))
        return E_INVALIDARG;
    } else if (d.ViewDimension == D3D11_SRV_DIMENSION_TEXTURE2DARRAY) {
      const auto& a = d.Texture2DArray;
      // The sum is taken in 64 bits so that a huge FirstArraySlice cannot wrap. For example, with
      // 4 slices, first 2 and size 2 passes, while first 3 and size 2 is rejected.
      if (a.MostDetailedMip != 0 || (a.MipLevels != 1 && a.MipLevels != UINT(-1)) || a.ArraySize < 1 ||
          uint64_t(a.FirstArraySlice) + a.ArraySize > td.ArraySize)
        return E_INVALIDARG;
      first = a.FirstArraySlice;
      count = a.ArraySize;
    } else {
      return E_INVALIDARG;
    }
    if (!view) return S_FALSE;
    *view = new ShaderResourceView(core_, t, d, plane, first, count);
    return S_OK;
  }

  HRESULT CreateRenderTargetView(ID3D11Resource* resource, const D3D11_RENDER_TARGET_VIEW_DESC* desc,
                                 ID3D11RenderTargetView** view) override {
    if (view) *view = nullptr;
    Texture* t = AsTexture(resource);
    if (!t || !(t->Desc().BindFlags & D3D11_BIND_RENDER_TARGET)) return E_INVALIDARG;
    D3D11_RENDER_TARGET_VIEW_DESC d{};
    if (desc) {
      d = *desc;
    } else {
      d.Format = t->Desc().Format;
      // An array texture defaults to its slice 0 alone, since d starts zeroed.
      d.ViewDimension = t->Desc().ArraySize == 1 ? D3D11_RTV_DIMENSION_TEXTURE2D : D3D11_RTV_DIMENSION_TEXTURE2DARRAY;
      d.Texture2DArray.ArraySize = 1;
    }
    if (d.Format == DXGI_FORMAT_UNKNOWN) d.Format = t->Desc().Format;
    // No reinterpreting between BGRA and RGBA: the view must match the texture's format.
    if (d.Format != t->Desc().Format) return E_INVALIDARG;
    UINT slice = 0;
    if (d.ViewDimension == D3D11_RTV_DIMENSION_TEXTURE2D) {
      if (d.Texture2D.MipSlice != 0 || t->Desc().ArraySize != 1) return E_INVALIDARG;
    } else if (d.ViewDimension == D3D11_RTV_DIMENSION_TEXTURE2DARRAY) {
      // One slice at a time: nothing here renders to several.
      if (d.Texture2DArray.MipSlice != 0 || d.Texture2DArray.ArraySize != 1 ||
          d.Texture2DArray.FirstArraySlice >= t->Desc().ArraySize)
        return E_INVALIDARG;
      slice = d.Texture2DArray.FirstArraySlice;
    } else {
      return E_INVALIDARG;
    }
    if (!view) return S_FALSE;
    *view = new RenderTargetView(core_, t, d, slice);
    return S_OK;
  }

  HRESULT CreateInputLayout(const D3D11_INPUT_ELEMENT_DESC* elements, UINT count, const void* bytecode,
                            SIZE_T length, ID3D11InputLayout** layout) override {
    if (layout) *layout = nullptr;
    // The byte code identifies the vertex shader; only that shader's declared inputs are checked
    // against the elements below.
    const ShaderEntry* vs = FindShaderByCode(bytecode, length);
    if (!vs || vs->kind != ShaderKind::Vertex || (count && !elements) || count > 16) return E_INVALIDARG;
    UINT offsets[16];
    UINT running = 0;
    for (UINT i = 0; i < count; ++i) {
      const auto& e = elements[i];
      if (!e.SemanticName || e.InputSlot != 0 || e.InputSlotClass != D3D11_INPUT_PER_VERTEX_DATA) return E_INVALIDARG;
      if (e.Format != DXGI_FORMAT_R32G32_FLOAT) return E_INVALIDARG;
      // Every element is two floats (8 bytes). APPEND_ALIGNED puts an element right after the
      // previous one. For example, two appended elements sit at 0 and 8; an explicit 16 followed
      // by an appended one gives 16 and 24.
      offsets[i] = e.AlignedByteOffset == D3D11_APPEND_ALIGNED_ELEMENT ? running : e.AlignedByteOffset;
      running = offsets[i] + 8;
      // A duplicate semantic name and index, compared without regard to case, is rejected.
      for (UINT j = 0; j < i; ++j)
        if (strcasecmp(elements[j].SemanticName, e.SemanticName) == 0 && elements[j].SemanticIndex == e.SemanticIndex)
          return E_INVALIDARG;
    }
    UINT found[2] = {};
    // Each shader input must be fed by a matching element. The offsets are stored in the shader's
    // input order, and elements the shader does not read are allowed but not kept.
    for (int k = 0; k < vs->inputCount; ++k) {
      const ShaderInput& in = vs->inputs[k];
      UINT i = 0;
      while (i < count && !(strcasecmp(elements[i].SemanticName, in.semantic) == 0 && elements[i].SemanticIndex == in.index))
        ++i;
      if (i == count || elements[i].Format != in.format) return E_INVALIDARG;  // the shader's input is not fed
      found[k] = offsets[i];
    }
    if (!layout) return S_FALSE;
    auto* l = new InputLayout(core_);
    l->shader = vs;
    std::copy(found, found + 2, l->offsets);
    *layout = l;
    return S_OK;
  }

  HRESULT CreateVertexShader(const void* bytecode, SIZE_T length, ID3D11ClassLinkage* linkage,
                             ID3D11VertexShader** shader) override {
    return CreateShader(bytecode, length, linkage, ShaderKind::Vertex, shader);
  }

  HRESULT CreatePixelShader(const void* bytecode, SIZE_T length, ID3D11ClassLinkage* linkage,
                            ID3D11PixelShader** shader) override {
    return CreateShader(bytecode, length, linkage, ShaderKind::Pixel, shader);
  }

  HRESULT CreateBlendState(const D3D11_BLEND_DESC* desc, ID3D11BlendState** state) override {
    if (state) *state = nullptr;
    // With IndependentBlendEnable false, target 0's settings apply to every target, so only it is
    // checked.
    if (!desc || desc->AlphaToCoverageEnable || desc->IndependentBlendEnable) return E_INVALIDARG;
    const auto& rt = desc->RenderTarget[0];
    // Accepts the enumerators from ZERO through INV_DEST_ALPHA, which leaves out every factor
    // declared after INV_DEST_ALPHA. When blending is off, the factors are not checked.
    auto factorOk = [](D3D11_BLEND b) { return b >= D3D11_BLEND_ZERO && b <= D3D11_BLEND_INV_DEST_ALPHA; };
    auto opOk = [](D3D11_BLEND_OP o) { return o >= D3D11_BLEND_OP_ADD && o <= D3D11_BLEND_OP_MAX; };
    if (rt.BlendEnable && !(factorOk(rt.SrcBlend) && factorOk(rt.DestBlend) && factorOk(rt.SrcBlendAlpha) &&
                            factorOk(rt.DestBlendAlpha) && opOk(rt.BlendOp) && opOk(rt.BlendOpAlpha)))
      return E_INVALIDARG;
    if (!state) return S_FALSE;
    *state = new BlendState(core_, *desc);
    return S_OK;
  }

  HRESULT CreateDepthStencilState(const D3D11_DEPTH_STENCIL_DESC* desc, ID3D11DepthStencilState** state) override {
    if (state) *state = nullptr;
    // No depth or stencil buffers exist here: only the state that turns both off.
    if (!desc || desc->DepthEnable || desc->StencilEnable) return E_INVALIDARG;
    if (!state) return S_FALSE;
    *state = new DepthStencilState(core_, *desc);
    return S_OK;
  }

  HRESULT CreateRasterizerState(const D3D11_RASTERIZER_DESC* desc, ID3D11RasterizerState** state) override {
    if (state) *state = nullptr;
    // Only solid fill, any of the three cull modes and no scissor pass. The other fields are
    // stored unchecked.
    if (!desc || desc->FillMode != D3D11_FILL_SOLID || desc->CullMode < D3D11_CULL_NONE ||
        desc->CullMode > D3D11_CULL_BACK || desc->ScissorEnable)
      return E_INVALIDARG;
    if (!state) return S_FALSE;
    *state = new RasterizerState(core_, *desc);
    return S_OK;
  }

  HRESULT CreateSamplerState(const D3D11_SAMPLER_DESC* desc, ID3D11SamplerState** state) override {
    if (state) *state = nullptr;
    if (!desc) return E_INVALIDARG;
    // Only linear or point filtering, with clamp on every axis, as ComputeTaps samples.
    // SamplerState::Linear treats every filter other than linear as point.
    if (desc->Filter != D3D11_FILTER_MIN_MAG_MIP_LINEAR && desc->Filter != D3D11_FILTER_MIN_MAG_MIP_POINT)
      return E_INVALIDARG;
    if (desc->AddressU != D3D11_TEXTURE_ADDRESS_CLAMP || desc->AddressV != D3D11_TEXTURE_ADDRESS_CLAMP ||
        desc->AddressW != D3D11_TEXTURE_ADDRESS_CLAMP)
      return E_INVALIDARG;
    if (!state) return S_FALSE;
    *state = new SamplerState(core_, *desc);
    return S_OK;
  }

  D3D_FEATURE_LEVEL GetFeatureLevel() override { return core_->level; }
  UINT GetCreationFlags() override { return core_->flags; }
  // The context belongs to the device and lives as long as it. Each call gives the caller one more
  // reference to that same context.
  void GetImmediateContext(ID3D11DeviceContext** context) override {
    if (!context) return;
    context_->AddRef();
    *context = context_;
  }

  // ---- ID3D10Multithread
  void Enter() override { core_->lock.lock(); }
  void Leave() override { core_->lock.unlock(); }
  // Returns the previous setting. ContextGuard reads the flag as each context call starts, so a
  // change affects only later calls.
  BOOL SetMultithreadProtected(BOOL protect) override { return core_->protectedMode.exchange(protect != FALSE); }
  BOOL GetMultithreadProtected() override { return core_->protectedMode.load(); }

  // ---- IDXGIDevice
  HRESULT GetParent(REFIID riid, void** parent) override {
    // The adapter comes from GetAdapter, and the reference taken from it is released once
    // QueryInterface has added the caller's.
    IDXGIAdapter* adapter = nullptr;
    GetAdapter(&adapter);
    HRESULT hr = adapter->QueryInterface(riid, parent);
    adapter->Release();
    return hr;
  }
  // Each call makes a new adapter, whose single reference goes to the caller.
  HRESULT GetAdapter(IDXGIAdapter** adapter) override {
    if (!adapter) return E_POINTER;
    *adapter = new Adapter();
    return S_OK;
  }

 private:
  // DEFAULT allows no CPU access. IMMUTABLE needs initial data. DYNAMIC must be CPU write only and
  // not a render target. STAGING has no bind flags and read and/or write access only. Any other
  // usage is rejected.
  static HRESULT CheckUsage(D3D11_USAGE usage, UINT bind, UINT cpu, bool hasData) {
    switch (usage) {
      case D3D11_USAGE_DEFAULT:
        return cpu == 0 ? S_OK : E_INVALIDARG;
      case D3D11_USAGE_IMMUTABLE:
        return cpu == 0 && hasData ? S_OK : E_INVALIDARG;
      case D3D11_USAGE_DYNAMIC:
        return cpu == D3D11_CPU_ACCESS_WRITE && !(bind & D3D11_BIND_RENDER_TARGET) ? S_OK : E_INVALIDARG;
      case D3D11_USAGE_STAGING:
        return bind == 0 && cpu != 0 && !(cpu & ~UINT(D3D11_CPU_ACCESS_READ | D3D11_CPU_ACCESS_WRITE)) ? S_OK
                                                                                                         : E_INVALIDARG;
    }
    return E_INVALIDARG;
  }

  // A shader of the kind asked for from byte code D3DCompile made.
  template <class Interface>
  HRESULT CreateShader(const void* bytecode, SIZE_T length, ID3D11ClassLinkage* linkage, ShaderKind kind,
                       Interface** shader) {
    if (shader) *shader = nullptr;
    const ShaderEntry* e = FindShaderByCode(bytecode, length);
    // Class linkage is refused, as is byte code of the other shader kind.
    if (!e || e->kind != kind || linkage) return E_INVALIDARG;
    if (!shader) return S_FALSE;
    *shader = new Shader<Interface>(core_, e);
    return S_OK;
  }

  std::shared_ptr<DeviceCore> core_;
  ID3D11DeviceContext* context_ = nullptr;

  friend std::shared_ptr<DeviceCore> d3d11cpu::CoreOf(ID3D11Device*);
};

}  // namespace

// The core is returned as a shared pointer, so the caller keeps it alive after the device is gone.
std::shared_ptr<DeviceCore> CoreOf(ID3D11Device* device) {
  // Every ID3D11Device of this process is one of ours: the platform has no other.
  return device ? static_cast<Device*>(device)->core_ : nullptr;
}

// Taking the device and adding its reference under deviceMutex pairs with Device::Release, which
// clears core->device under the same lock.
void GetDeviceOf(const std::shared_ptr<DeviceCore>& core, ID3D11Device** device) {
  if (!device) return;
  std::lock_guard<std::mutex> lock(core->deviceMutex);
  *device = core->device;
  if (*device) (*device)->AddRef();
}

}  // namespace d3d11cpu

extern "C" HRESULT D3D11CreateDevice(IDXGIAdapter* adapter, D3D_DRIVER_TYPE driverType, HMODULE software, UINT flags,
                                     const D3D_FEATURE_LEVEL* featureLevels, UINT featureLevelCount, UINT sdkVersion,
                                     ID3D11Device** device, D3D_FEATURE_LEVEL* featureLevel,
                                     ID3D11DeviceContext** immediateContext) {
  using namespace d3d11cpu;
  if (device) *device = nullptr;
  if (immediateContext) *immediateContext = nullptr;
  // Only the default adapter, no software module and this exact SDK version are accepted.
  // Hardware, WARP and unknown driver types all get this processor device.
  if (adapter || software || sdkVersion != D3D11_SDK_VERSION) return E_INVALIDARG;
  if (driverType != D3D_DRIVER_TYPE_HARDWARE && driverType != D3D_DRIVER_TYPE_WARP &&
      driverType != D3D_DRIVER_TYPE_UNKNOWN)
    return DXGI_ERROR_UNSUPPORTED;
  if (flags & D3D11_CREATE_DEVICE_DEBUG) return DXGI_ERROR_UNSUPPORTED;  // no debug layer here
  D3D_FEATURE_LEVEL level = D3D_FEATURE_LEVEL_11_0;
  // Picks the first requested level that is not above 11_1. For example, {12_0, 11_1, 11_0} gives
  // 11_1, while {12_1, 12_0} gives E_INVALIDARG. With no list the level is 11_0.
  if (featureLevels && featureLevelCount) {
    UINT i = 0;
    while (i < featureLevelCount && featureLevels[i] > D3D_FEATURE_LEVEL_11_1) ++i;
    if (i == featureLevelCount) return E_INVALIDARG;
    level = featureLevels[i];
  }
  if (HRESULT hr = InjectedDeviceFailure(); FAILED(hr)) return hr;
  // The level is reported even when nothing is created.
  if (featureLevel) *featureLevel = level;
  // With neither out-pointer there is only validation: S_FALSE, and no device is created.
  if (!device && !immediateContext) return S_FALSE;
  auto core = std::make_shared<DeviceCore>();
  core->flags = flags;
  core->level = level;
  auto* d = new Device(core);
  if (immediateContext) d->GetImmediateContext(immediateContext);
  if (device) *device = d;
  else d->Release();  // the context alone keeps the device
  return S_OK;
}
