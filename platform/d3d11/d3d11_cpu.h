// Internals of the processor implementation of Direct3D 11 and DXGI. Only the layer's
// own files include this header.
#pragma once

#include "d3d11/d3d11.h"
#include "d3d11/d3dcompiler.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace d3d11cpu {

// ---- object accounting --------------------------------------------------------------------
std::atomic<long>& LiveCount();

// Base of every object the layer hands out: counted while it exists, so tests can see
// leaks, and freed by its last Release.
class Live {
 public:
  Live() { LiveCount()++; }
  virtual ~Live() { LiveCount()--; }
  Live(const Live&) = delete;
  Live& operator=(const Live&) = delete;

 protected:
  std::atomic<ULONG> refs_{1};
};

#define D3D11CPU_REFCOUNTED                      \
  ULONG AddRef() override { return ++refs_; }    \
  ULONG Release() override {                     \
    ULONG n = --refs_;                           \
    if (n == 0) delete this;                     \
    return n;                                    \
  }

// A reference held by the layer (bindings, views on resources).
template <class T>
class Ref {
 public:
  Ref() = default;
  explicit Ref(T* p) : p_(p) {
    if (p_) p_->AddRef();
  }
  Ref(const Ref& o) : Ref(o.p_) {}
  Ref& operator=(const Ref& o) {
    Reset(o.p_);
    return *this;
  }
  ~Ref() { Reset(nullptr); }
  void Reset(T* p) {
    if (p) p->AddRef();
    if (p_) p_->Release();
    p_ = p;
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

// ---- device state shared with its children ---------------------------------------------------
struct DeviceCore {
  std::recursive_mutex lock;           // the multithread-protection lock
  std::atomic<bool> protectedMode{false};
  std::atomic<uint64_t> flushes{0};    // counted up by every flush (Flush, Present, waiting Map)
  UINT flags = 0;
  D3D_FEATURE_LEVEL level = D3D_FEATURE_LEVEL_11_0;
  std::mutex deviceMutex;              // guards device below
  ID3D11Device* device = nullptr;      // null once the device's last reference is gone
};

// Holds the protection lock for a context call when the device is protected.
class ContextGuard {
 public:
  explicit ContextGuard(DeviceCore& core) : core_(core), locked_(core.protectedMode.load()) {
    if (locked_) core_.lock.lock();
  }
  ~ContextGuard() {
    if (locked_) core_.lock.unlock();
  }

 private:
  DeviceCore& core_;
  bool locked_;
};

// Answers GetDevice for every child: the device while it lives, else null.
void GetDeviceOf(const std::shared_ptr<DeviceCore>& core, ID3D11Device** device);

// ---- resources --------------------------------------------------------------------------------
// One plane of one array slice of a texture.
struct Plane {
  uint8_t* data = nullptr;
  uint32_t pitch = 0;
  int width = 0;
  int height = 0;
  int bytesPerPixel = 0;
};

int BytesPerPixel(DXGI_FORMAT format);  // 0 for formats this layer does not store

class Texture final : public ID3D11Texture2D, public IDXGISurface, public Live {
 public:
  // pixels: memory of PitchOf(desc) * rows to keep the texture in instead of its own
  // (a swap chain's buffer that the display server reads), held as long as the texture.
  Texture(std::shared_ptr<DeviceCore> core, const D3D11_TEXTURE2D_DESC& desc, std::shared_ptr<uint8_t> pixels = {});
  static uint32_t PitchOf(const D3D11_TEXTURE2D_DESC& desc);
  D3D11CPU_REFCOUNTED
  HRESULT QueryInterface(REFIID riid, void** object) override;
  void GetDevice(ID3D11Device** device) override { GetDeviceOf(core_, device); }
  HRESULT GetDevice(REFIID riid, void** device) override;
  HRESULT GetParent(REFIID riid, void** parent) override;
  void GetType(D3D11_RESOURCE_DIMENSION* dimension) override { *dimension = D3D11_RESOURCE_DIMENSION_TEXTURE2D; }
  void GetDesc(D3D11_TEXTURE2D_DESC* desc) override { *desc = desc_; }
  HRESULT GetDesc(DXGI_SURFACE_DESC* desc) override;

  const D3D11_TEXTURE2D_DESC& Desc() const { return desc_; }
  uint32_t RowPitch() const { return pitch_; }
  size_t SliceBytes() const { return sliceBytes_; }
  // Every reader and writer of the pixels goes through these two, which first carry out a
  // pending clear (below).
  uint8_t* SliceData(UINT slice) {
    ResolveClear();
    return data_ + slice * sliceBytes_;
  }
  // plane 0: the whole slice (luma for NV12); plane 1: the chroma of NV12.
  Plane GetPlane(UINT slice, int plane);

  // A clear of a single-slice colour target is kept pending: its pixel, and the
  // rectangles opaque draws have covered since. Only the pixels not covered are filled,
  // when anything else touches the texture, so a frame whose pictures cover the screen
  // is not written twice. The caller holds the context's lock.
  bool DeferClear(const uint8_t pixel[4]);
  // The target plane for a draw, the pending clear left pending.
  Plane DrawPlane();
  // An opaque draw stored every pixel of [x0, x1) x [y0, y1).
  void Covered(int x0, int y0, int x1, int y1);
  bool ClearPending() const { return clearPending_; }
  void ResolveClear();
  // Copies rows into a slice (all planes of NV12 when box is null).
  void Write(UINT slice, const D3D11_BOX* box, const void* data, UINT rowPitch);
  DeviceCore& Core() { return *core_; }

  uint64_t copyDoneAt = 0;         // flush count at which the last copy into it completes
  std::vector<uint8_t> mapped;     // per slice: 1 while mapped

 private:
  std::shared_ptr<DeviceCore> core_;
  D3D11_TEXTURE2D_DESC desc_;
  uint32_t pitch_ = 0;
  size_t sliceBytes_ = 0;
  std::vector<uint8_t> storage_;   // the pixels, unless given
  std::shared_ptr<uint8_t> given_;  // the pixels given instead
  uint8_t* data_ = nullptr;         // whichever of the two holds them
  bool clearPending_ = false;
  uint8_t clearPixel_[4] = {};
  struct Rect {
    int x0, y0, x1, y1;
  };
  std::vector<Rect> covered_;  // since the pending clear
};

class Buffer final : public ID3D11Buffer, public Live {
 public:
  Buffer(std::shared_ptr<DeviceCore> core, const D3D11_BUFFER_DESC& desc)
      : core_(std::move(core)), desc_(desc), bytes_((desc.ByteWidth + 15) / 16 * 4) {}
  D3D11CPU_REFCOUNTED
  HRESULT QueryInterface(REFIID riid, void** object) override;
  void GetDevice(ID3D11Device** device) override { GetDeviceOf(core_, device); }
  void GetType(D3D11_RESOURCE_DIMENSION* dimension) override { *dimension = D3D11_RESOURCE_DIMENSION_BUFFER; }
  void GetDesc(D3D11_BUFFER_DESC* desc) override { *desc = desc_; }

  const D3D11_BUFFER_DESC& Desc() const { return desc_; }
  uint8_t* Data() { return reinterpret_cast<uint8_t*>(bytes_.data()); }
  bool mapped = false;

 private:
  std::shared_ptr<DeviceCore> core_;
  D3D11_BUFFER_DESC desc_;
  std::vector<float> bytes_;  // float-aligned, as constant buffers are read as floats
};

// The resource behind an ID3D11Resource of this layer (the interfaces carry no RTTI of
// their own); null for a resource that is not ours.
Texture* AsTexture(ID3D11Resource* resource);
Buffer* AsBuffer(ID3D11Resource* resource);

// ---- views ----------------------------------------------------------------------------------------
class ShaderResourceView final : public ID3D11ShaderResourceView, public Live {
 public:
  ShaderResourceView(std::shared_ptr<DeviceCore> core, Texture* texture, const D3D11_SHADER_RESOURCE_VIEW_DESC& desc,
                     int plane, UINT firstSlice, UINT slices)
      : core_(std::move(core)), texture_(texture), desc_(desc), plane_(plane), firstSlice_(firstSlice), slices_(slices) {}
  D3D11CPU_REFCOUNTED
  HRESULT QueryInterface(REFIID riid, void** object) override;
  void GetDevice(ID3D11Device** device) override { GetDeviceOf(core_, device); }
  void GetResource(ID3D11Resource** resource) override {
    *resource = static_cast<ID3D11Texture2D*>(texture_.get());
    (*resource)->AddRef();
  }
  void GetDesc(D3D11_SHADER_RESOURCE_VIEW_DESC* desc) override { *desc = desc_; }

  Texture* GetTexture() const { return texture_.get(); }
  DXGI_FORMAT Format() const { return desc_.Format; }
  // The plane seen at array index z (rounded, clamped to the view's slices).
  Plane PlaneAt(float z) const;

 private:
  std::shared_ptr<DeviceCore> core_;
  Ref<Texture> texture_;
  D3D11_SHADER_RESOURCE_VIEW_DESC desc_;
  int plane_;
  UINT firstSlice_, slices_;
};

class RenderTargetView final : public ID3D11RenderTargetView, public Live {
 public:
  RenderTargetView(std::shared_ptr<DeviceCore> core, Texture* texture, const D3D11_RENDER_TARGET_VIEW_DESC& desc,
                   UINT slice)
      : core_(std::move(core)), texture_(texture), desc_(desc), slice_(slice) {}
  D3D11CPU_REFCOUNTED
  HRESULT QueryInterface(REFIID riid, void** object) override;
  void GetDevice(ID3D11Device** device) override { GetDeviceOf(core_, device); }
  void GetResource(ID3D11Resource** resource) override {
    *resource = static_cast<ID3D11Texture2D*>(texture_.get());
    (*resource)->AddRef();
  }
  void GetDesc(D3D11_RENDER_TARGET_VIEW_DESC* desc) override { *desc = desc_; }

  Texture* GetTexture() const { return texture_.get(); }
  DXGI_FORMAT Format() const { return desc_.Format; }
  Plane Target() const { return texture_->GetPlane(slice_, 0); }
  UINT Slice() const { return slice_; }

 private:
  std::shared_ptr<DeviceCore> core_;
  Ref<Texture> texture_;
  D3D11_RENDER_TARGET_VIEW_DESC desc_;
  UINT slice_;
};

// ---- shaders --------------------------------------------------------------------------------------
class SamplerState;

// What a pixel shader reads for one draw: a rectangle of whole pixels of the render
// target, with the texture coordinate at the centre of each column and each row (a
// quad's coordinates vary along one axis each).
struct PixelJob {
  const ShaderResourceView* views[8] = {};
  const SamplerState* samplers[4] = {};
  const float* constants = nullptr;  // pixel-stage constant buffer 0, or null
  size_t constantFloats = 0;
  int width = 0, height = 0;
  const float* u = nullptr;  // width values
  const float* v = nullptr;  // height values
  // Set by the shader's set-up, once per draw on the drawing thread before any row is
  // shaded: what every part of the draw reads (valid until the draw returns), and whether
  // its pixels are so cheap that waking the row workers would cost more than it saves.
  const void* prepared = nullptr;
  bool cheapPixels = false;
};

// Receives one shaded row (width RGBA floats) and blends it into the render target.
class RowWriter {
 public:
  virtual void Write(int row, const float* rgba) const = 0;
  // Where a row of opaque pixels goes byte for byte, when storing it is all the output
  // stage does with such a row (every channel written; no blending, or blending that
  // keeps an opaque source as it is); null otherwise. *bgra: the target's byte order.
  virtual uint8_t* OpaqueRow(int row, bool* bgra) const {
    (void)row;
    (void)bgra;
    return nullptr;
  }

 protected:
  ~RowWriter() = default;
};

using PixelShaderFn = void (*)(const PixelJob& job, int rowBegin, int rowEnd, const RowWriter& writer);
using PixelSetUpFn = void (*)(PixelJob& job);

struct VertexOut {
  float pos[4];
  float tex[2];
};
// inputs: the vertex's attributes in the order the shader declares them, 4 floats each.
using VertexShaderFn = void (*)(const float* constants, size_t constantFloats, const float (*inputs)[4],
                                VertexOut* out);

enum class ShaderKind { Vertex, Pixel };

struct ShaderInput {
  const char* semantic;
  UINT index;
  DXGI_FORMAT format;
};

struct ShaderEntry {
  uint64_t digest;          // of the exact HLSL text
  ShaderKind kind;
  const char* name;
  VertexShaderFn vertex;    // vertex shaders
  PixelShaderFn pixel;      // pixel shaders
  ShaderInput inputs[2];    // vertex shaders: what the input layout must provide
  int inputCount;
  bool opaque = false;      // pixel shaders whose every output has alpha 1
  PixelSetUpFn setUp = nullptr;  // pixel shaders with work to do once per draw
};

uint64_t TextDigest(const void* text, size_t size);
const ShaderEntry* FindShaderByDigest(uint64_t digest);
// Byte code made by D3DCompile back to its entry; null when it is not ours.
const ShaderEntry* FindShaderByCode(const void* code, size_t size);

// A shader of the table made by a device: a vertex or a pixel shader, as Interface says.
template <class Interface>
class Shader final : public Interface, public Live {
 public:
  Shader(std::shared_ptr<DeviceCore> core, const ShaderEntry* entry) : core_(std::move(core)), entry(entry) {}
  D3D11CPU_REFCOUNTED
  HRESULT QueryInterface(REFIID riid, void** object) override;
  void GetDevice(ID3D11Device** device) override { GetDeviceOf(core_, device); }
  std::shared_ptr<DeviceCore> core_;
  const ShaderEntry* entry;
};
using VertexShader = Shader<ID3D11VertexShader>;
using PixelShader = Shader<ID3D11PixelShader>;

class InputLayout final : public ID3D11InputLayout, public Live {
 public:
  explicit InputLayout(std::shared_ptr<DeviceCore> core) : core_(std::move(core)) {}
  D3D11CPU_REFCOUNTED
  HRESULT QueryInterface(REFIID riid, void** object) override;
  void GetDevice(ID3D11Device** device) override { GetDeviceOf(core_, device); }
  std::shared_ptr<DeviceCore> core_;
  const ShaderEntry* shader = nullptr;
  UINT offsets[2] = {};  // byte offset of each declared input within a vertex
};

// ---- fixed-function states ---------------------------------------------------------------------
template <class Interface, class Desc>
class State final : public Interface, public Live {
 public:
  State(std::shared_ptr<DeviceCore> core, const Desc& desc) : core_(std::move(core)), desc(desc) {}
  D3D11CPU_REFCOUNTED
  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (riid == __uuidof(IUnknown) || riid == __uuidof(ID3D11DeviceChild) || riid == __uuidof(Interface)) {
      *object = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  void GetDevice(ID3D11Device** device) override { GetDeviceOf(core_, device); }
  void GetDesc(Desc* out) override { *out = desc; }
  std::shared_ptr<DeviceCore> core_;
  Desc desc;
};

class SamplerState final : public ID3D11SamplerState, public Live {
 public:
  SamplerState(std::shared_ptr<DeviceCore> core, const D3D11_SAMPLER_DESC& desc) : core_(std::move(core)), desc(desc) {}
  D3D11CPU_REFCOUNTED
  HRESULT QueryInterface(REFIID riid, void** object) override;
  void GetDevice(ID3D11Device** device) override { GetDeviceOf(core_, device); }
  void GetDesc(D3D11_SAMPLER_DESC* out) override { *out = desc; }
  bool Linear() const { return desc.Filter == D3D11_FILTER_MIN_MAG_MIP_LINEAR; }
  std::shared_ptr<DeviceCore> core_;
  D3D11_SAMPLER_DESC desc;
};

using BlendState = State<ID3D11BlendState, D3D11_BLEND_DESC>;
using RasterizerState = State<ID3D11RasterizerState, D3D11_RASTERIZER_DESC>;
using DepthStencilState = State<ID3D11DepthStencilState, D3D11_DEPTH_STENCIL_DESC>;

// ---- sampling (pixel shaders) -----------------------------------------------------------------------
// Bilinear (or point) taps of one axis for a row of coordinates, clamped addressing.
struct Taps {
  int i0, i1;
  float w;  // weight of i1
};
void ComputeTaps(const float* coords, int count, int size, bool linear, Taps* out);
// Samples one row of a plane: count RGBA floats (missing channels 0, alpha 1).
void SampleRow(const Plane& plane, DXGI_FORMAT format, const Taps* columns, int count, const Taps& row, float* out);
// True when the columns read texels first, first + 1, ... unfiltered (drawing at 1:1);
// SampleRowDirect then samples the row without the horizontal pass.
bool IdentityColumns(const Taps* columns, int count);
void SampleRowDirect(const Plane& plane, DXGI_FORMAT format, int firstColumn, int count, const Taps& row, float* out);
// Scratch space of this thread, at least count items (grows, never shrinks), so draws
// allocate nothing once warm. which: 0-1 the rasteriser, 2-7 pixel shaders (taps: 0-5,
// 2-5 the set-up of a draw, read by every part of it).
float* Scratch(int which, size_t count);
Taps* TapScratch(int which, size_t count);     // which: 0-5
int32_t* IntScratch(int which, size_t count);  // which: 0-7

// ---- NV12 drawn at its own size (d3d11_nv12_rows.cpp) -------------------------------------------
// The 12-bit fixed-point matrix of the integer NV12 path, per output byte 0-2 as weights
// of (u, v); byte 3 is alpha 255.
struct Nv12RowMatrix {
  int16_t luma;
  int16_t byte0[2], byte1[2], byte2[2];
};
// One output row of an NV12 picture drawn at 1:1: luma columns [first, first + count)
// unfiltered, chroma between the chroma rows above and below (weight of the one below in
// quarters) and between neighbouring columns as bilinear sampling at 1:1 weighs them.
struct Nv12HalfRow {
  const uint8_t* luma;  // the texel of column first
  const uint8_t* chroma0;  // the chroma rows, from texel 0, u and v interleaved
  const uint8_t* chroma1;
  int below;  // 0-3
  int first, count;
  int chromaWidth;
  bool wide;  // with the processor's 256-bit instructions (Nv12WideRows)
};
// count pixels of four bytes to out, equal to what the integer NV12 path stores.
void ConvertNv12HalfRow(const Nv12HalfRow& row, const Nv12RowMatrix& matrix, uint8_t* out);
bool Nv12WideRows();  // the processor has them

// ---- failure injection and capture (d3d11_testing.h) --------------------------------------------
HRESULT InjectedDeviceFailure();
HRESULT InjectedSwapChainFailure();
HRESULT InjectedTextureFailure();  // counts one texture creation
bool InjectedCompileFailure();     // counts one compilation
bool CompileExportMissing();
void RecordPresent(const Plane& backBuffer);
void CountPresentInPlace();  // a Present the X server read from the back buffer itself
// How NV12 draws at 1:1 are converted (d3d11_testing::UseNv12Rows), and the count of
// rows converted straight from the planes.
int Nv12RowsMode();
void CountNv12HalfRows(int rows);
// False while a test keeps the NV12 rows to the base instruction set.
bool WideInstructionsAllowed();

// ---- objects made across files ------------------------------------------------------------------
IDXGIFactory2* MakeFactory();
// A new factory as the interface riid: the parent of adapters and swap chains.
HRESULT QueryFactory(REFIID riid, void** parent);
// The shared state of a device of this layer; null for any other device.
std::shared_ptr<DeviceCore> CoreOf(ID3D11Device* device);

// ---- the device's context ---------------------------------------------------------------------------
ID3D11DeviceContext* MakeImmediateContext(std::shared_ptr<DeviceCore> core, ID3D11Device* owner);
void DestroyImmediateContext(ID3D11DeviceContext* context);

}  // namespace d3d11cpu
