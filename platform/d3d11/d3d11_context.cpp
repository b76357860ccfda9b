// The immediate context: bindings, Map/Unmap, copies, clears and the quad rasteriser.
#include "d3d11/d3d11_cpu.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

namespace d3d11cpu {
namespace {

// Clamps to [0, 1] and rounds to the nearest of 0..255. For example, 0.5 gives 0.5 * 255 + 0.5 =
// 128.0, which stores 128. Values of 1 or more store 255.
inline uint8_t ToUnorm(float f) {
  float c = f > 0.0f ? f : 0.0f;  // NaN reads 0
  c = c < 1.0f ? c : 1.0f;
  return uint8_t(c * 255.0f + 0.5f);
}

// Applies the same clamp as ToUnorm but stays in float, so the "over" path can weight the source
// before a single final rounding. NaN becomes 0 because NaN > 0 is false.
inline float Clamped(float f) {
  const float c = f > 0.0f ? f : 0.0f;
  return c < 1.0f ? c : 1.0f;
}

// Ri and Bi are the byte positions of red and blue within each 4-byte pixel: <2, 0> for BGRA and
// <0, 2> for RGBA. Green and alpha are at bytes 1 and 3 in both layouts.
template <int Ri, int Bi>
void StoreRow(uint8_t* p, const float* rgba, int width) {
  for (int i = 0; i < width; ++i, p += 4, rgba += 4) {
    p[Ri] = ToUnorm(rgba[0]);
    p[1] = ToUnorm(rgba[1]);
    p[Bi] = ToUnorm(rgba[2]);
    p[3] = ToUnorm(rgba[3]);
  }
}

// Gives the factor for channel c, where 0 to 2 are colour and 3 is alpha. The colour factors read
// src[c]; the alpha factors always read index 3. Any blend value not listed here, such as a
// destination-colour or blend-factor choice, yields 0 and so zeroes its term.
float Factor(D3D11_BLEND b, const float* src, const float* dst, int c) {
  switch (b) {
    case D3D11_BLEND_ZERO: return 0.0f;
    case D3D11_BLEND_ONE: return 1.0f;
    case D3D11_BLEND_SRC_COLOR: return src[c];
    case D3D11_BLEND_INV_SRC_COLOR: return 1.0f - src[c];
    case D3D11_BLEND_SRC_ALPHA: return src[3];
    case D3D11_BLEND_INV_SRC_ALPHA: return 1.0f - src[3];
    case D3D11_BLEND_DEST_ALPHA: return dst[3];
    case D3D11_BLEND_INV_DEST_ALPHA: return 1.0f - dst[3];
  }
  return 0.0f;
}

// An operation not listed returns the source term unchanged.
float Combine(D3D11_BLEND_OP op, float s, float d) {
  switch (op) {
    case D3D11_BLEND_OP_ADD: return s + d;
    case D3D11_BLEND_OP_SUBTRACT: return s - d;
    case D3D11_BLEND_OP_REV_SUBTRACT: return d - s;
    case D3D11_BLEND_OP_MIN: return std::min(s, d);
    case D3D11_BLEND_OP_MAX: return std::max(s, d);
  }
  return s;
}

// "Over" blending: an opaque source is stored as it is.
bool StandardAlpha(const D3D11_RENDER_TARGET_BLEND_DESC& blend) {
  // All six fields must match exactly. Colour is weighted by source alpha, and alpha is ONE plus
  // INV_SRC_ALPHA. Any other combination takes the general factor path in Write.
  return blend.SrcBlend == D3D11_BLEND_SRC_ALPHA && blend.DestBlend == D3D11_BLEND_INV_SRC_ALPHA &&
         blend.BlendOp == D3D11_BLEND_OP_ADD && blend.SrcBlendAlpha == D3D11_BLEND_ONE &&
         blend.DestBlendAlpha == D3D11_BLEND_INV_SRC_ALPHA && blend.BlendOpAlpha == D3D11_BLEND_OP_ADD;
}

// Writes shaded rows into a B8G8R8A8 or R8G8B8A8 target, blending as the blend state says.
class TargetWriter final : public RowWriter {
 public:
  // The pixel (x0, y0) in the target is where row 0's first pixel lands; the rows passed to Write
  // and OpaqueRow count from y0. The blend check is done once here, not once per row.
  TargetWriter(const Plane& target, bool bgra, int x0, int y0, int width, const D3D11_RENDER_TARGET_BLEND_DESC& blend)
      : target_(target), bgra_(bgra), x0_(x0), y0_(y0), width_(width), blend_(blend) {
    standardAlpha_ = StandardAlpha(blend);
  }

  // Hands out the address of the row's first target pixel and its byte order. It does so only in
  // the cases Write's fast path handles: full write mask, and blending off or "over". Otherwise it
  // returns nullptr.
  uint8_t* OpaqueRow(int row, bool* bgra) const override {
    if (blend_.RenderTargetWriteMask != D3D11_COLOR_WRITE_ENABLE_ALL || (blend_.BlendEnable && !standardAlpha_))
      return nullptr;
    *bgra = bgra_;
    return target_.data + size_t(y0_ + row) * target_.pitch + size_t(x0_) * 4;
  }

  void Write(int row, const float* rgba) const override {
    // The row starts at y0 + row and the column at x0, with 4 bytes per pixel. The pitch is used
    // rather than the width, so padded rows work.
    uint8_t* p = target_.data + size_t(y0_ + row) * target_.pitch + size_t(x0_) * 4;
    // These are the run-time forms of StoreRow's template arguments, used by the per-pixel paths
    // below.
    const int ri = bgra_ ? 2 : 0, bi = bgra_ ? 0 : 2;
    const UINT8 mask = blend_.RenderTargetWriteMask;
    static constexpr float kInv = 1.0f / 255.0f;
    if (mask == D3D11_COLOR_WRITE_ENABLE_ALL && (!blend_.BlendEnable || standardAlpha_)) {
      // The renderer's own cases, without the general factor table: no blending, or
      // "over" blending, where an opaque source is simply stored. Video rows are opaque
      // throughout and take the plain store.
      bool opaque = true;
      // The scan stops at the first pixel whose alpha is below 1. A NaN alpha also counts as not
      // opaque.
      for (int i = 0; i < width_ && opaque; ++i) opaque = rgba[i * 4 + 3] >= 1.0f;
      // With blending off, or a row opaque from end to end, the row is a plain store with no reads
      // of the target.
      if (!blend_.BlendEnable || opaque) {
        if (bgra_) StoreRow<2, 0>(p, rgba, width_);
        else StoreRow<0, 2>(p, rgba, width_);
        return;
      }
      // This is a mixed row under "over" blending. Each pixel's alpha is clamped to [0, 1] before
      // it weights anything.
      for (int i = 0; i < width_; ++i, p += 4, rgba += 4) {
        const float a = rgba[3] > 0.0f ? (rgba[3] < 1.0f ? rgba[3] : 1.0f) : 0.0f;
        // A pixel with alpha at or above 1 replaces the target bytes as they are.
        if (!blend_.BlendEnable || a >= 1.0f) {
          p[ri] = ToUnorm(rgba[0]);
          p[1] = ToUnorm(rgba[1]);
          p[bi] = ToUnorm(rgba[2]);
          p[3] = ToUnorm(rgba[3]);
          continue;
        }
        // Worked example: a = 0.25, source red 1.0 and target red byte 200 give 0.25 + 200/255 *
        // 0.75 ≈ 0.838. ToUnorm turns that into 214. Alpha follows the same rule with a source
        // weight of 1.
        const float keep = 1.0f - a;
        p[ri] = ToUnorm(Clamped(rgba[0]) * a + p[ri] * kInv * keep);
        p[1] = ToUnorm(Clamped(rgba[1]) * a + p[1] * kInv * keep);
        p[bi] = ToUnorm(Clamped(rgba[2]) * a + p[bi] * kInv * keep);
        p[3] = ToUnorm(a + p[3] * kInv * keep);
      }
      return;
    }
    // In the general path, the source is clamped (NaN to 0) before the factors see it, and the
    // target bytes are turned back into [0, 1]. Channels whose mask bit is clear keep their old
    // byte.
    for (int i = 0; i < width_; ++i, p += 4, rgba += 4) {
      float src[4] = {rgba[0], rgba[1], rgba[2], rgba[3]};
      for (float& c : src) c = std::clamp(std::isnan(c) ? 0.0f : c, 0.0f, 1.0f);
      float dst[4] = {p[ri] * kInv, p[1] * kInv, p[bi] * kInv, p[3] * kInv};
      float out[4];
      if (blend_.BlendEnable) {
        for (int c = 0; c < 3; ++c)
          out[c] = Combine(blend_.BlendOp, src[c] * Factor(blend_.SrcBlend, src, dst, c),
                           dst[c] * Factor(blend_.DestBlend, src, dst, c));
        out[3] = Combine(blend_.BlendOpAlpha, src[3] * Factor(blend_.SrcBlendAlpha, src, dst, 3),
                         dst[3] * Factor(blend_.DestBlendAlpha, src, dst, 3));
      } else {
        std::copy(src, src + 4, out);
      }
      if (mask & D3D11_COLOR_WRITE_ENABLE_RED) p[ri] = ToUnorm(out[0]);
      if (mask & D3D11_COLOR_WRITE_ENABLE_GREEN) p[1] = ToUnorm(out[1]);
      if (mask & D3D11_COLOR_WRITE_ENABLE_BLUE) p[bi] = ToUnorm(out[2]);
      if (mask & D3D11_COLOR_WRITE_ENABLE_ALPHA) p[3] = ToUnorm(out[3]);
    }
  }

 private:
  Plane target_;
  bool bgra_;
  int x0_, y0_, width_;
  D3D11_RENDER_TARGET_BLEND_DESC blend_;
  bool standardAlpha_ = false;
};

// Shades the rows of large draws on a few worker threads besides the caller, as a
// graphics processor shades many pixels at once. One draw at a time uses the workers;
// a draw that finds them busy (another device's) shades on its own thread.
class RowPool {
 public:
  // One pool per process, shared by every context. It is built, and its workers started, on the
  // first call.
  static RowPool& Get() {
    static RowPool pool;
    return pool;
  }

  void Run(PixelShaderFn fn, const PixelJob& job, const RowWriter& writer) {
    // try_to_lock means a second draw arriving during a parallel one never waits; it shades
    // everything on its own thread.
    std::unique_lock<std::mutex> run(runMutex_, std::try_to_lock);
    // Worked numbers: the normal threshold is 512 * 512 = 262,144 pixels, and the cheap one is
    // 2,097,152. A cheap 1920x1080 draw (2,073,600 pixels) therefore stays on the caller, while a
    // non-cheap one is split.
    const int64_t least = job.cheapPixels ? kParallelCheapPixels : kParallelPixels;
    if (!run.owns_lock() || workers_.empty() || int64_t(job.width) * job.height < least) {
      fn(job, 0, job.height, writer);
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      fn_ = fn;
      job_ = &job;
      writer_ = &writer;
      // Twice as many parts as threads, caller included, so a slow thread leaves fewer rows
      // behind. The count is capped at the height, so no part is empty. With 3 workers that makes
      // 8 parts; a 5-row draw gets 5.
      parts_ = std::min(job.height, int(workers_.size() + 1) * 2);
      nextPart_ = 0;
      remaining_ = parts_;
      // Bumping generation_ under the mutex is what releases the workers. Loop compares it with
      // the last value each worker saw, so a notify sent before a worker waits is not lost.
      generation_++;
    }
    wake_.notify_all();
    // The caller takes parts too, rather than only waiting.
    Work();
    std::unique_lock<std::mutex> lock(mutex_);
    // The wait is for every part to finish, not just to be claimed. job_ and writer_ point at the
    // caller's objects, which must outlive every worker's use of them.
    done_.wait(lock, [this] { return remaining_ == 0; });
  }

  // stop_ is set under the mutex so a waiting worker sees it when woken. The join then waits for
  // each worker to leave Loop.
  ~RowPool() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    for (auto& t : workers_) t.join();
  }

 private:
  // Below this a draw is shaded on its caller's thread: waking the workers and waiting
  // for the last of them costs more than it saves once the machine is busy, and the
  // display draws the tiles of many channels while other threads scale the next ones.
  static constexpr int64_t kParallelPixels = 512 * 512;
  // Pixels converted straight from their planes (video at 1:1) cost about an eighth:
  // a 1080p picture takes one to two milliseconds on one thread.
  static constexpr int64_t kParallelCheapPixels = kParallelPixels * 8;

  RowPool() {
    const unsigned cores = std::thread::hardware_concurrency();
    // Up to 3 helpers, one fewer than the reported cores. There are none on one core, or when
    // hardware_concurrency reports 0.
    const unsigned helpers = cores > 1 ? std::min(3u, cores - 1) : 0u;
    for (unsigned i = 0; i < helpers; ++i) {
      try {
        workers_.emplace_back([this] { Loop(); });
      } catch (const std::system_error& e) {
        // Fewer workers (or none): the caller shades the rest itself.
        OutputDebugStringA((std::string("d3d11: row workers: ") + std::to_string(i) + " of " +
                            std::to_string(helpers) + ": " + e.what())
                               .c_str());
        // Threads already started stay in use. The pool simply has fewer helpers than planned.
        break;
      }
    }
  }

  void Loop() {
    // seen records the last job generation this worker took part in. A spurious wakeup therefore
    // never repeats a job, and a missed generation is caught on the next check.
    uint64_t seen = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
      wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
      if (stop_) return;
      seen = generation_;
      // The lock is released while shading, so the other threads can claim parts.
      lock.unlock();
      Work();
      lock.lock();
    }
  }

  // Takes parts until none is left; the last part done wakes the caller.
  void Work() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (nextPart_ < parts_) {
      // A part is claimed under the mutex, so each part is shaded exactly once.
      const int part = nextPart_++;
      const PixelShaderFn fn = fn_;
      const PixelJob& job = *job_;
      const RowWriter& writer = *writer_;
      // Row bounds are height * part / parts_, computed in 64 bits. For height 10 and 8 parts,
      // part 3 covers rows 10*3/8 = 3 up to 10*4/8 = 5. The parts cover the rows without gaps or
      // overlap.
      const int begin = int(int64_t(job.height) * part / parts_);
      const int end = int(int64_t(job.height) * (part + 1) / parts_);
      lock.unlock();
      fn(job, begin, end, writer);
      lock.lock();
      // Only the thread that finishes the last part wakes the caller waiting in Run.
      if (--remaining_ == 0) done_.notify_all();
    }
  }

  std::mutex runMutex_;  // one draw at a time
  std::mutex mutex_;     // guards everything below
  std::condition_variable wake_, done_;
  std::vector<std::thread> workers_;
  bool stop_ = false;
  // This counts the jobs posted. Workers compare it with their own copy.
  uint64_t generation_ = 0;
  PixelShaderFn fn_ = nullptr;
  const PixelJob* job_ = nullptr;
  const RowWriter* writer_ = nullptr;
  // parts_ is the job's part count, nextPart_ is the next unclaimed part, and remaining_ is the
  // number of parts not yet finished.
  int parts_ = 0, nextPart_ = 0, remaining_ = 0;
};

template <class T, class I>
T* Ours(I* p) {
  // This is an unchecked downcast. Every interface pointer passed in must be an object created by
  // this implementation.
  return static_cast<T*>(p);
}

// Every bound object is held in a Ref field. Each call first takes a ContextGuard on the core
// shared with the device.
class Context final : public ID3D11DeviceContext, public Live {
 public:
  Context(std::shared_ptr<DeviceCore> core, ID3D11Device* owner) : core_(std::move(core)), owner_(owner) {
    refs_ = 0;
    // The context starts with every binding empty and the defaults in place.
    ResetState();
  }

  // The context lives and dies with its device: its references are the device's.
  ULONG AddRef() override { return owner_->AddRef(); }
  // Releasing the context releases a device reference, since the context has no count of its own.
  ULONG Release() override { return owner_->Release(); }
  // Only three interfaces are answered, all with this same pointer. Each success adds a device
  // reference.
  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (!object) return E_POINTER;
    if (riid == __uuidof(IUnknown) || riid == __uuidof(ID3D11DeviceChild) || riid == __uuidof(ID3D11DeviceContext)) {
      *object = static_cast<ID3D11DeviceContext*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  void GetDevice(ID3D11Device** device) override {
    if (!device) return;
    // The caller receives a counted reference, as GetDevice requires.
    owner_->AddRef();
    *device = owner_;
  }

  void VSSetConstantBuffers(UINT start, UINT count, ID3D11Buffer* const* buffers) override {
    ContextGuard g(*core_);
    // Slots at or past kCbSlots are skipped without error. A null array unbinds count slots from
    // start.
    for (UINT i = 0; i < count && start + i < kCbSlots; ++i) vsCb_[start + i].Reset(Ours<Buffer>(buffers ? buffers[i] : nullptr));
  }
  void PSSetConstantBuffers(UINT start, UINT count, ID3D11Buffer* const* buffers) override {
    ContextGuard g(*core_);
    for (UINT i = 0; i < count && start + i < kCbSlots; ++i) psCb_[start + i].Reset(Ours<Buffer>(buffers ? buffers[i] : nullptr));
  }
  void PSSetShaderResources(UINT start, UINT count, ID3D11ShaderResourceView* const* views) override {
    ContextGuard g(*core_);
    for (UINT i = 0; i < count && start + i < kViewSlots; ++i)
      srv_[start + i].Reset(Ours<ShaderResourceView>(views ? views[i] : nullptr));
  }
  void PSSetSamplers(UINT start, UINT count, ID3D11SamplerState* const* samplers) override {
    ContextGuard g(*core_);
    for (UINT i = 0; i < count && start + i < kSamplerSlots; ++i)
      samplers_[start + i].Reset(Ours<SamplerState>(samplers ? samplers[i] : nullptr));
  }
  void PSSetShader(ID3D11PixelShader* shader, ID3D11ClassInstance* const*, UINT) override {
    ContextGuard g(*core_);
    ps_.Reset(Ours<PixelShader>(shader));
  }
  void VSSetShader(ID3D11VertexShader* shader, ID3D11ClassInstance* const*, UINT) override {
    ContextGuard g(*core_);
    vs_.Reset(Ours<VertexShader>(shader));
  }
  void IASetInputLayout(ID3D11InputLayout* layout) override {
    ContextGuard g(*core_);
    layout_.Reset(Ours<InputLayout>(layout));
  }
  void IASetVertexBuffers(UINT start, UINT count, ID3D11Buffer* const* buffers, const UINT* strides,
                          const UINT* offsets) override {
    ContextGuard g(*core_);
    // Only slot 0 is kept. A call for other slots, or with count 0, leaves the current binding
    // untouched.
    if (start != 0 || count == 0) return;  // slot 0 is the only one a draw reads
    vb_.Reset(Ours<Buffer>(buffers ? buffers[0] : nullptr));
    stride_ = strides ? strides[0] : 0;
    vbOffset_ = offsets ? offsets[0] : 0;
  }
  void IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY topology) override {
    ContextGuard g(*core_);
    topology_ = topology;
  }
  void OMSetRenderTargets(UINT count, ID3D11RenderTargetView* const* views, ID3D11DepthStencilView*) override {
    ContextGuard g(*core_);
    // Only the first view is bound. The depth-stencil view is ignored.
    rtv_.Reset(count && views ? Ours<RenderTargetView>(views[0]) : nullptr);
  }
  void OMSetBlendState(ID3D11BlendState* state, const FLOAT factor[4], UINT sampleMask) override {
    ContextGuard g(*core_);
    blend_.Reset(Ours<BlendState>(state));
    // A null factor array means all ones.
    for (int i = 0; i < 4; ++i) blendFactor_[i] = factor ? factor[i] : 1.0f;
    sampleMask_ = sampleMask;
  }
  void OMSetDepthStencilState(ID3D11DepthStencilState* state, UINT) override {
    ContextGuard g(*core_);
    ds_.Reset(Ours<DepthStencilState>(state));
  }
  void RSSetState(ID3D11RasterizerState* state) override {
    ContextGuard g(*core_);
    rs_.Reset(Ours<RasterizerState>(state));
  }
  void RSSetViewports(UINT count, const D3D11_VIEWPORT* viewports) override {
    ContextGuard g(*core_);
    // Only the first viewport is kept. With none, Draw draws nothing.
    hasViewport_ = count > 0 && viewports;
    if (hasViewport_) viewport_ = viewports[0];
  }

  HRESULT Map(ID3D11Resource* resource, UINT sub, D3D11_MAP type, UINT flags,
              D3D11_MAPPED_SUBRESOURCE* mapped) override {
    ContextGuard g(*core_);
    // The output is zeroed first, so every failure leaves it empty.
    if (mapped) *mapped = {};
    if (!mapped || type < D3D11_MAP_READ || type > D3D11_MAP_WRITE_NO_OVERWRITE) return E_INVALIDARG;
    const bool reads = type == D3D11_MAP_READ || type == D3D11_MAP_READ_WRITE;
    const bool writes = type != D3D11_MAP_READ;
    // WRITE_NO_OVERWRITE is grouped with discard, so UsageAllows accepts both for dynamic
    // resources and neither for staging.
    const bool discard = type == D3D11_MAP_WRITE_DISCARD || type == D3D11_MAP_WRITE_NO_OVERWRITE;
    if (Buffer* b = AsBuffer(resource)) {
      const auto& d = b->Desc();
      // A buffer takes one map at a time. Both pitches report its whole byte width.
      if (sub != 0 || b->mapped || !UsageAllows(d.Usage, d.CPUAccessFlags, reads, writes, discard)) return E_INVALIDARG;
      b->mapped = true;
      mapped->pData = b->Data();
      mapped->RowPitch = mapped->DepthPitch = d.ByteWidth;
      return S_OK;
    }
    Texture* t = AsTexture(resource);
    if (!t) return E_INVALIDARG;
    const auto& d = t->Desc();
    // sub selects an array slice. Each slice is mapped and unmapped on its own.
    if (sub >= d.ArraySize || t->mapped[sub] || !UsageAllows(d.Usage, d.CPUAccessFlags, reads, writes, discard))
      return E_INVALIDARG;
    // Worked example: with flushes at 4, a copy sets copyDoneAt to 5. A map before the next Flush
    // sees 5 > 4. With DO_NOT_WAIT it fails; otherwise it bumps flushes to 5 as if a flush had
    // happened, and the map proceeds.
    if (t->copyDoneAt > core_->flushes.load()) {
      // A copy into this resource is still "on the GPU" until the next flush; a map that
      // may not wait says so, one that may wait flushes.
      if (flags & D3D11_MAP_FLAG_DO_NOT_WAIT) return DXGI_ERROR_WAS_STILL_DRAWING;
      core_->flushes++;
    }
    t->mapped[sub] = 1;
    mapped->pData = t->SliceData(sub);
    mapped->RowPitch = t->RowPitch();
    mapped->DepthPitch = UINT(t->SliceBytes());
    return S_OK;
  }

  // Nothing checks that the resource was mapped. For buffers, sub is ignored.
  void Unmap(ID3D11Resource* resource, UINT sub) override {
    ContextGuard g(*core_);
    if (Buffer* b = AsBuffer(resource)) {
      b->mapped = false;
    } else if (Texture* t = AsTexture(resource); t && sub < t->mapped.size()) {
      t->mapped[sub] = 0;
    }
  }

  void CopyResource(ID3D11Resource* dst, ID3D11Resource* src) override {
    ContextGuard g(*core_);
    Texture* td = AsTexture(dst);
    Texture* ts = AsTexture(src);
    if (td && ts) {
      const auto &a = td->Desc(), &b = ts->Desc();
      // Mismatched copies are dropped, as the platform drops them (its debug layer complains).
      if (td == ts || a.Usage == D3D11_USAGE_IMMUTABLE || a.Width != b.Width || a.Height != b.Height ||
          a.ArraySize != b.ArraySize || a.Format != b.Format)
        return;
      // The whole array is copied in one memcpy from slice 0. This relies on the slices being
      // stored back to back.
      std::memcpy(td->SliceData(0), ts->SliceData(0), td->SliceBytes() * a.ArraySize);
      // Only staging destinations get the delayed readiness that Map checks.
      if (a.Usage == D3D11_USAGE_STAGING) td->copyDoneAt = core_->flushes.load() + 1;
      return;
    }
    Buffer* bd = AsBuffer(dst);
    Buffer* bs = AsBuffer(src);
    // Buffers are copied only between distinct objects of equal size into a non-immutable
    // destination. Any texture/buffer mix does nothing.
    if (bd && bs && bd != bs && bd->Desc().ByteWidth == bs->Desc().ByteWidth &&
        bd->Desc().Usage != D3D11_USAGE_IMMUTABLE)
      std::memcpy(bd->Data(), bs->Data(), bd->Desc().ByteWidth);
  }

  void UpdateSubresource(ID3D11Resource* dst, UINT sub, const D3D11_BOX* box, const void* data, UINT rowPitch,
                         UINT) override {
    ContextGuard g(*core_);
    if (!data) return;
    if (Buffer* b = AsBuffer(dst)) {
      const auto& d = b->Desc();
      // Only default-usage resources accept updates.
      if (sub != 0 || d.Usage != D3D11_USAGE_DEFAULT) return;
      UINT left = 0, right = d.ByteWidth;
      if (box) {
        // The box spans bytes [left, right). Example: left 16 and right 48 copy 32 bytes to offset
        // 16. Constant buffers accept only a whole update, so any box is refused.
        if ((d.BindFlags & D3D11_BIND_CONSTANT_BUFFER) || box->left >= box->right || box->right > d.ByteWidth) return;
        left = box->left;
        right = box->right;
      }
      std::memcpy(b->Data() + left, data, right - left);
      return;
    }
    Texture* t = AsTexture(dst);
    if (!t) return;
    const auto& d = t->Desc();
    if (sub >= d.ArraySize || d.Usage != D3D11_USAGE_DEFAULT) return;
    const int bpp = BytesPerPixel(d.Format);
    if (box) {
      // A box must be two-dimensional (front 0, back 1), inside the texture, and not on an NV12
      // texture.
      if (d.Format == DXGI_FORMAT_NV12 || box->left >= box->right || box->top >= box->bottom ||
          box->right > d.Width || box->bottom > d.Height || box->front != 0 || box->back != 1)
        return;
      // Each source row must hold a full box row. For example, a 100-pixel-wide box in a 4-byte
      // format needs a rowPitch of at least 400.
      if (rowPitch < (box->right - box->left) * UINT(bpp)) return;
    } else if (rowPitch < d.Width * UINT(bpp)) {
      return;
    }
    t->Write(sub, box, data, rowPitch);
  }

  void ClearRenderTargetView(ID3D11RenderTargetView* view, const FLOAT color[4]) override {
    ContextGuard g(*core_);
    if (!view || !color) return;
    auto* rtv = Ours<RenderTargetView>(view);
    const bool bgra = rtv->Format() == DXGI_FORMAT_B8G8R8A8_UNORM;
    // The clear colour is packed into the target's byte order, using the same red/blue swap as the
    // writer.
    uint8_t px[4] = {ToUnorm(color[bgra ? 2 : 0]), ToUnorm(color[1]), ToUnorm(color[bgra ? 0 : 2]), ToUnorm(color[3])};
    // When DeferClear returns true, no pixels are written here.
    if (rtv->GetTexture()->DeferClear(px)) return;
    Plane p = rtv->Target();
    if (p.width <= 0 || p.height <= 0) return;
    // The first row pixel by pixel, every other row a copy of it.
    for (int x = 0; x < p.width; ++x) std::memcpy(p.data + size_t(x) * 4, px, 4);
    for (int y = 1; y < p.height; ++y) std::memcpy(p.data + size_t(y) * p.pitch, p.data, size_t(p.width) * 4);
  }

  void ClearState() override {
    ContextGuard g(*core_);
    ResetState();
  }

  // This only advances the counter that Map compares with copyDoneAt. No guard is taken.
  void Flush() override { core_->flushes++; }

  void Draw(UINT vertexCount, UINT start) override {
    ContextGuard g(*core_);
    // The one primitive the renderer draws: a rectangle as a strip of four vertices.
    if (!vs_ || !ps_ || !rtv_ || !layout_ || !vb_ || !hasViewport_ || vertexCount != 4 ||
        topology_ != D3D11_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP || layout_->shader != vs_->entry)
      return;
    const ShaderEntry* vs = vs_->entry;
    const size_t vbBytes = vb_->Desc().ByteWidth;
    // The array is indexed as [vertex][attribute][component]. Each attribute reads two floats from
    // the buffer and is padded to (x, y, 0, 1).
    float inputs[4][2][4];
    for (UINT i = 0; i < 4; ++i) {
      // Example: offset 0, stride 16, start 0 puts vertex 2 at byte 32, plus each attribute's
      // layout offset.
      const size_t base = size_t(vbOffset_) + size_t(start + i) * stride_;
      for (int k = 0; k < vs->inputCount; ++k) {
        const size_t at = base + layout_->offsets[k];
        if (at + 8 > vbBytes) return;  // the strip runs past the buffer
        std::memcpy(inputs[i][k], vb_->Data() + at, 8);
        inputs[i][k][2] = 0.0f;
        inputs[i][k][3] = 1.0f;
      }
    }
    // Vertex constants come from slot 0 only. With none bound, the shader gets a null pointer and
    // a count of 0.
    const float* vcb = vsCb_[0] ? reinterpret_cast<const float*>(vsCb_[0]->Data()) : nullptr;
    const size_t vcbFloats = vsCb_[0] ? vsCb_[0]->Desc().ByteWidth / 4 : 0;
    VertexOut out[4];
    float sx[4], sy[4];
    for (int i = 0; i < 4; ++i) {
      vs->vertex(vcb, vcbFloats, inputs[i], &out[i]);
      const float w = out[i].pos[3];
      // Any vertex with w of zero, negative or NaN drops the whole draw.
      if (!(w > 0.0f)) return;
      // Clip space maps to pixels here: x = -1 lands at TopLeftX and +1 at the right edge. y is
      // flipped, so +1 is the top. Example: with an 800-wide viewport at 0, x = 0 gives 400.
      sx[i] = viewport_.TopLeftX + (out[i].pos[0] / w + 1.0f) * 0.5f * viewport_.Width;
      sy[i] = viewport_.TopLeftY + (1.0f - out[i].pos[1] / w) * 0.5f * viewport_.Height;
    }
    // The strip's vertices 0 and 1 must share a row, 2 and 3 the other row, 0 and 2 one column,
    // and 1 and 3 the other. Texture coordinates must line up the same way, so u depends only on x
    // and v only on y.
    if (!(sx[0] == sx[2] && sx[1] == sx[3] && sy[0] == sy[1] && sy[2] == sy[3] && out[0].tex[0] == out[2].tex[0] &&
          out[1].tex[0] == out[3].tex[0] && out[0].tex[1] == out[1].tex[1] && out[2].tex[1] == out[3].tex[1]))
      return;  // not an axis-aligned rectangle: nothing the program draws
    // A rectangle of zero width or height draws nothing.
    if (sx[0] == sx[1] || sy[0] == sy[2]) return;
    // Culling applies only when a rasterizer state is bound; with none, nothing is culled.
    if (rs_) {
      // Screen y grows downwards: a positive cross product is a clockwise triangle.
      const float cross = (sx[1] - sx[0]) * (sy[2] - sy[0]) - (sy[1] - sy[0]) * (sx[2] - sx[0]);
      const bool clockwise = cross > 0.0f;
      const bool front = rs_->desc.FrontCounterClockwise ? !clockwise : clockwise;
      if ((rs_->desc.CullMode == D3D11_CULL_BACK && !front) || (rs_->desc.CullMode == D3D11_CULL_FRONT && front)) return;
    }
    // An opaque draw stored as shaded leaves a pending clear pending over its rectangle;
    // anything else sees the cleared pixels first.
    Texture* targetTexture = rtv_->GetTexture();
    D3D11_RENDER_TARGET_BLEND_DESC blend{};
    blend.RenderTargetWriteMask = D3D11_COLOR_WRITE_ENABLE_ALL;
    if (blend_) blend = blend_->desc.RenderTarget[0];
    // A pending clear may stay pending only when the draw replaces every covered pixel outright.
    // That takes an opaque shader, a full mask, no blending or "over" blending, and slice 0.
    const bool storesOpaque = ps_->entry->opaque && blend.RenderTargetWriteMask == D3D11_COLOR_WRITE_ENABLE_ALL &&
                              (!blend.BlendEnable || StandardAlpha(blend)) && rtv_->Slice() == 0;
    if (targetTexture->ClearPending() && !storesOpaque) targetTexture->ResolveClear();
    // While a clear is still pending, the draw goes to the texture's draw plane rather than the
    // view's target.
    Plane target = targetTexture->ClearPending() ? targetTexture->DrawPlane() : rtv_->Target();
    for (int i = 0; i < 4; ++i)
      if (!std::isfinite(sx[i]) || !std::isfinite(sy[i])) return;  // e.g. a back buffer of size 0
    // Pixel centres inside [left, right) x [top, bottom), within the viewport and target.
    // Edges are clamped to that area before they become integers, so a rectangle of any
    // size converts safely.
    const float areaL = std::max(viewport_.TopLeftX, 0.0f);
    const float areaR = std::min(viewport_.TopLeftX + viewport_.Width, float(target.width));
    const float areaT = std::max(viewport_.TopLeftY, 0.0f);
    const float areaB = std::min(viewport_.TopLeftY + viewport_.Height, float(target.height));
    if (!(areaR > areaL && areaB > areaT)) return;
    const float left = std::min(sx[0], sx[1]), right = std::max(sx[0], sx[1]);
    const float top = std::min(sy[0], sy[2]), bottom = std::max(sy[0], sy[2]);
    const float clipL = std::clamp(left, areaL, areaR), clipR = std::clamp(right, areaL, areaR);
    const float clipT = std::clamp(top, areaT, areaB), clipB = std::clamp(bottom, areaT, areaB);
    // ceil(edge - 0.5) gives the first pixel whose centre is at or past the edge. Example: clipL
    // 10.3 gives 10 and clipR 20.5 gives 20, so pixels 10..19 are drawn. Centre 20.5 is excluded,
    // keeping the right edge open.
    const int x0 = int(std::ceil(clipL - 0.5f)), x1 = int(std::ceil(clipR - 0.5f));
    const int y0 = int(std::ceil(clipT - 0.5f)), y1 = int(std::ceil(clipB - 0.5f));
    if (x1 <= x0 || y1 <= y0) return;
    const int width = x1 - x0, height = y1 - y0;
    // Texture coordinates are kept per column and per row, not per pixel, because the rectangle is
    // axis-aligned.
    float* u = Scratch(0, size_t(width));
    float* v = Scratch(1, size_t(height));
    // u is interpolated linearly at each pixel centre between vertices 0 and 1. Example: sx 0 to
    // 100 with u 0 to 1 gives pixel 0 a u of 0.005. v does the same along y between vertices 0 and
    // 2.
    for (int i = 0; i < width; ++i) u[i] = out[0].tex[0] + (x0 + i + 0.5f - sx[0]) / (sx[1] - sx[0]) * (out[1].tex[0] - out[0].tex[0]);
    for (int j = 0; j < height; ++j) v[j] = out[0].tex[1] + (y0 + j + 0.5f - sy[0]) / (sy[2] - sy[0]) * (out[2].tex[1] - out[0].tex[1]);

    PixelJob job;
    // The job holds raw pointers. The context's Refs, and the guard held for the whole draw, keep
    // them alive until Run returns.
    for (UINT i = 0; i < kViewSlots; ++i) job.views[i] = srv_[i].get();
    for (UINT i = 0; i < kSamplerSlots; ++i) job.samplers[i] = samplers_[i].get();
    if (psCb_[0]) {
      job.constants = reinterpret_cast<const float*>(psCb_[0]->Data());
      job.constantFloats = psCb_[0]->Desc().ByteWidth / 4;
    }
    job.width = width;
    job.height = height;
    job.u = u;
    job.v = v;
    // Only bit 0 of the sample mask matters, since there is a single sample.
    if ((sampleMask_ & 1u) == 0) return;  // the one sample is masked off
    // The optional hook sees the finished job before any row is shaded.
    if (ps_->entry->setUp) ps_->entry->setUp(job);
    // Any format other than B8G8R8A8 is written in R8G8B8A8 byte order.
    TargetWriter writer(target, rtv_->Format() == DXGI_FORMAT_B8G8R8A8_UNORM, x0, y0, width, blend);
    RowPool::Get().Run(ps_->entry->pixel, job, writer);
    // This records the rectangle x0..x1 by y0..y1, end-exclusive, as replaced. Only opaque stores
    // are recorded.
    if (storesOpaque) targetTexture->Covered(x0, y0, x1, y1);
  }

 private:
  static constexpr UINT kCbSlots = 4, kViewSlots = 8, kSamplerSlots = 4;

  // Dynamic resources map only for WRITE_DISCARD or NO_OVERWRITE. Staging resources need a CPU
  // access flag for each access asked for. Example: staging with only CPU_ACCESS_READ allows
  // MAP_READ but refuses MAP_READ_WRITE. Every other usage is refused.
  static bool UsageAllows(D3D11_USAGE usage, UINT cpu, bool reads, bool writes, bool discard) {
    if (usage == D3D11_USAGE_DYNAMIC) return discard && !reads;
    if (usage == D3D11_USAGE_STAGING)
      return !discard && (!reads || (cpu & D3D11_CPU_ACCESS_READ)) && (!writes || (cpu & D3D11_CPU_ACCESS_WRITE));
    return false;
  }

  // This unbinds everything and restores the defaults: no viewport, an undefined topology,
  // all-ones blend factors, and every sample-mask bit set.
  void ResetState() {
    layout_.Reset(nullptr);
    vb_.Reset(nullptr);
    stride_ = vbOffset_ = 0;
    topology_ = D3D11_PRIMITIVE_TOPOLOGY_UNDEFINED;
    vs_.Reset(nullptr);
    ps_.Reset(nullptr);
    for (auto& b : vsCb_) b.Reset(nullptr);
    for (auto& b : psCb_) b.Reset(nullptr);
    for (auto& s : srv_) s.Reset(nullptr);
    for (auto& s : samplers_) s.Reset(nullptr);
    rs_.Reset(nullptr);
    hasViewport_ = false;
    viewport_ = {};
    blend_.Reset(nullptr);
    std::fill(blendFactor_, blendFactor_ + 4, 1.0f);
    sampleMask_ = 0xffffffffu;
    ds_.Reset(nullptr);
    rtv_.Reset(nullptr);
  }

  // core_ is shared with the device. It holds the flush counter that Map and CopyResource compare.
  std::shared_ptr<DeviceCore> core_;
  // owner_ is not a counted reference; the context's own counting is forwarded to it.
  ID3D11Device* owner_;
  Ref<InputLayout> layout_;
  Ref<Buffer> vb_;
  UINT stride_ = 0, vbOffset_ = 0;
  D3D11_PRIMITIVE_TOPOLOGY topology_ = D3D11_PRIMITIVE_TOPOLOGY_UNDEFINED;
  Ref<VertexShader> vs_;
  Ref<PixelShader> ps_;
  Ref<Buffer> vsCb_[kCbSlots], psCb_[kCbSlots];
  Ref<ShaderResourceView> srv_[kViewSlots];
  Ref<SamplerState> samplers_[kSamplerSlots];
  Ref<RasterizerState> rs_;
  bool hasViewport_ = false;
  D3D11_VIEWPORT viewport_{};
  Ref<BlendState> blend_;
  float blendFactor_[4] = {1, 1, 1, 1};
  UINT sampleMask_ = 0xffffffffu;
  Ref<DepthStencilState> ds_;
  Ref<RenderTargetView> rtv_;

  // The friend declaration lets DestroyImmediateContext call the private ResetState.
  friend void d3d11cpu::DestroyImmediateContext(ID3D11DeviceContext*);
};

}  // namespace

ID3D11DeviceContext* MakeImmediateContext(std::shared_ptr<DeviceCore> core, ID3D11Device* owner) {
  // The context is created with no references of its own; callers reach it through the device.
  return new Context(std::move(core), owner);
}

void DestroyImmediateContext(ID3D11DeviceContext* context) {
  // Runs as the device goes: drop what is bound, then the context itself.
  auto* c = static_cast<Context*>(context);
  // The bindings are dropped first, so the objects they hold are released before the context's
  // memory goes.
  c->ResetState();
  delete c;
}

}  // namespace d3d11cpu
