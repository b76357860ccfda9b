// The media player in frame-server mode over FFmpeg: RTP datagrams of the source's
// socket are unwrapped here (miracast_wire.h) and their MPEG-TS bytes fed to FFmpeg's
// demuxer through a custom reader; the H.264 decoder's newest frame is kept for
// CopyFrameToVideoSurface, which converts it with swscale into the surface's texture.
//
// What a transmitter sends decides the size of everything made for it: the decoder that
// reads the stream's information, the stream's own decoder and the converted picture are
// held to the display's side bound and counted in the process's picture budget under the
// transmitter's share before they are made.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>
#include <set>
#include <system_error>
#include <thread>

#include "common/pictures/DecoderPictures.h"
#include "common/pictures/SpsShape.h"
#include "common/pictures/StreamInfoPictures.h"
#include "winrt/miracast_wire.h"
#include "winrt/windows.graphics.directx.direct3d11.interop.h"
#include "winrt/winrt_internal.h"

using namespace winrt::Windows::Media::Playback;
using InspectableArgs = winrt::Windows::Foundation::IInspectable;
using winrt::Windows::Graphics::DirectX::Direct3D11::IDirect3DSurface;

namespace winrt_impl {

namespace {

constexpr HRESULT kUnsupportedStream = HRESULT(0xC00D36C4u);  // MF_E_UNSUPPORTED_BYTESTREAM_TYPE
constexpr HRESULT kNoFrame = HRESULT(0x8000000Eu);            // E_ILLEGAL_METHOD_CALL
constexpr size_t kDatagramBytes = 65536;
constexpr int kIoBufferBytes = 65536;
constexpr size_t kOpenLimitBytes = 4u << 20;

struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct CodecFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;

std::string AvText(int err) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(err, text, sizeof text);
  return text;
}

winrt::hstring AvError(int err) { return Utf8ToUtf16(AvText(err)); }

void Log(const std::string& text) { OutputDebugStringA(("media player: " + text).c_str()); }

std::string SizeText(int64_t width, int64_t height) { return std::to_string(width) + "x" + std::to_string(height); }

std::string SideText(int64_t width, int64_t height) {
  return "a " + SizeText(width, height) + " picture, sides up to " + std::to_string(pictures::kMaxSide);
}

// The stream's picture as its parameter sets code it (the decoder allocates the coded
// size): why it is refused, or empty.
std::string SideRefusal(const AVCodecParameters* params) {
  int64_t width = params->width, height = params->height;
  pictures::SpsShape sps;
  if (params->extradata && params->extradata_size > 0 &&
      pictures::ReadSpsShape(params->extradata, size_t(params->extradata_size), &sps)) {
    width = std::max({width, sps.width, sps.codedWidth});
    height = std::max({height, sps.height, sps.codedHeight});
  }
  return width > pictures::kMaxSide || height > pictures::kMaxSide ? SideText(width, height) : std::string();
}

// The decoder's format callback: a picture of a side the display cannot draw, or one
// whose charge does not fit, gets no format, and nothing is allocated for it.
AVPixelFormat BoundedFormat(AVCodecContext* context, const AVPixelFormat* formats) {
  return DecoderPictures::WithinSide(context) && DecoderPictures::ChargeFormat(context, formats)
             ? avcodec_default_get_format(context, formats)
             : AV_PIX_FMT_NONE;
}

}  // namespace

struct MediaPlayerImpl : std::enable_shared_from_this<MediaPlayerImpl> {
  std::mutex mutex;  // guards source, thread, played, closed
  winrt::Windows::Media::Core::MediaSource source;
  std::thread thread;
  bool played = false;
  bool closed = false;
  std::atomic<bool> stop{false};
  std::atomic<bool> frameServer{false};
  std::atomic<bool> realTime{false};
  std::atomic<bool> muted{false};
  std::atomic<uint32_t> naturalWidth{0};
  std::atomic<uint32_t> naturalHeight{0};
  std::atomic<bool> finished{false};  // the thread has returned

  winrt::event<const MediaPlayer&, const InspectableArgs&> opened;
  winrt::event<const MediaPlayer&, const MediaPlayerFailedEventArgs&> failed;
  winrt::event<const MediaPlayer&, const InspectableArgs&> frameAvailable;

  // The newest decoded frame and what converts it; CopyFrameToVideoSurface and the
  // decoding thread meet here.
  std::mutex frameMutex;
  FramePtr current;
  FramePtr spare;
  SwsContext* scaler = nullptr;
  std::vector<uint8_t> converted;
  // What `converted` holds, under its source's share once it plays.
  pictures::Charge convertedCharge{std::string(), "converted picture"};

  // The reader's state (player thread only).
  std::vector<uint8_t> datagram = std::vector<uint8_t>(kDatagramBytes);
  size_t pendingOffset = 0;
  size_t pendingLength = 0;
  uint64_t foreignDatagrams = 0;

  // The decoder reading the stream's information, watched from the interrupt callback
  // (player thread only): its pictures' charge, and why the read was cut (empty: it was
  // not).
  AVFormatContext* input = nullptr;
  bool probing = false;
  pictures::StreamInfoPictures probe;
  std::string cut;

  ~MediaPlayerImpl() { sws_freeContext(scaler); }

  void Run();
  void Failed(MediaPlayerError error, HRESULT code, const winrt::hstring& message) {
    if (!stop) failed(MediaPlayer(shared_from_this()), MediaPlayerFailedEventArgs(error, code, message));
  }
  void SetNaturalSize(uint32_t w, uint32_t h);
  void Publish(AVFrame* decoded);
  static int Read(void* opaque, uint8_t* buf, int size);
  static int Interrupted(void* opaque);
  // Opens the decoder of the stream's video: nothing (and the reason) when refused.
  std::unique_ptr<AVCodecContext, CodecFree> OpenDecoder(const AVCodecParameters* params,
                                                        const std::shared_ptr<DecoderPictures>& pictures,
                                                        std::string* refused);
  // Bytes read before the stream opened: garbage would keep the demuxer searching for
  // ever, so the reader ends such a stream after kOpenLimitBytes.
  bool opening = true;
  size_t bytesWhileOpening = 0;
};

namespace {

std::mutex registryMutex;
std::set<MediaPlayerImpl*> openPlayers;  // played and not closed
std::atomic<uint32_t> lastSizeChange{0};
thread_local uint32_t copyStart = 0;

}  // namespace

void MediaPlayerImpl::SetNaturalSize(uint32_t w, uint32_t h) {
  const bool widthChanged = naturalWidth.exchange(w) != w;
  const bool heightChanged = naturalHeight.exchange(h) != h;
  if (widthChanged || heightChanged) lastSizeChange = GetTickCount();
}

void MediaPlayerImpl::Publish(AVFrame* decoded) {
  {
    std::lock_guard<std::mutex> lock(frameMutex);
    // The two frames swap roles: no allocation per frame once both exist.
    if (!spare) spare.reset(av_frame_alloc());
    if (!spare) return;
    av_frame_unref(spare.get());
    av_frame_move_ref(spare.get(), decoded);
    std::swap(current, spare);
  }
  SetNaturalSize(uint32_t(current->width), uint32_t(current->height));
}

int MediaPlayerImpl::Read(void* opaque, uint8_t* buf, int size) {
  auto* self = static_cast<MediaPlayerImpl*>(opaque);
  const auto& src = self->source.Impl();
  if (self->opening && self->bytesWhileOpening > kOpenLimitBytes) return AVERROR_INVALIDDATA;
  while (self->pendingLength == 0) {
    if (self->stop) return AVERROR_EXIT;
    // What arrived before the source ended is still read.
    const bool ended = src->ended;
    pollfd pfd{src->fd, POLLIN, 0};
    if (poll(&pfd, 1, ended ? 0 : 100) <= 0) {
      if (ended) return AVERROR_EOF;
      continue;
    }
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    ssize_t n = recvfrom(src->fd, self->datagram.data(), self->datagram.size(), MSG_DONTWAIT,
                         reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n <= 0) continue;
    if (from.sin_family != AF_INET || from.sin_addr.s_addr != src->sender) {
      const uint64_t k = ++self->foreignDatagrams;
      if (k <= 3 || k % 1000 == 0) {
        char address[INET_ADDRSTRLEN] = "?";
        inet_ntop(AF_INET, &from.sin_addr, address, sizeof address);
        Log("stream of " + Utf16ToUtf8(src->transmitter) + ": " + std::to_string(k) +
            " datagram(s) from " + address + ", not the transmitter's address, dropped");
      }
      continue;
    }
    size_t offset = 0, length = 0;
    // Anything but RTP carrying MPEG-TS never reaches the demuxer.
    if (!miracast_wire::RtpPayload(self->datagram.data(), size_t(n), &offset, &length)) continue;
    self->pendingOffset = offset;
    self->pendingLength = length;
  }
  const size_t n = std::min(self->pendingLength, size_t(size));
  if (self->opening) self->bytesWhileOpening += n;
  std::memcpy(buf, self->datagram.data() + self->pendingOffset, n);
  self->pendingOffset += n;
  self->pendingLength -= n;
  return int(n);
}

int MediaPlayerImpl::Interrupted(void* opaque) {
  auto* self = static_cast<MediaPlayerImpl*>(opaque);
  if (self->stop) return 1;
  if (!self->probing || !self->cut.empty()) return self->cut.empty() ? 0 : 1;
  // Parameter sets in the stream announce a picture that the decoder reading the stream's
  // information sets up as soon as it reads them: the read ends at one above the side
  // bound, and each one it may still set up is charged first.
  const pictures::ParsedStreams parsed = pictures::ParsersOf(self->input);
  if (parsed.AboveSide())
    self->cut = SideText(parsed.width, parsed.height);
  else if (!self->probe.ChargeParsed(parsed))
    self->cut = "no room in the picture budget for a " + SizeText(parsed.width, parsed.height) + " picture";
  return self->cut.empty() ? 0 : 1;
}

std::unique_ptr<AVCodecContext, CodecFree> MediaPlayerImpl::OpenDecoder(
    const AVCodecParameters* params, const std::shared_ptr<DecoderPictures>& pictures, std::string* refused) {
  std::unique_ptr<AVCodecContext, CodecFree> decoder;
  const AVCodec* codec = avcodec_find_decoder(params->codec_id);
  if (!codec) {
    *refused = AvText(AVERROR_DECODER_NOT_FOUND);
    return nullptr;
  }
  *refused = SideRefusal(params);
  if (!refused->empty()) return nullptr;
  if (!pictures->ChargeConfiguration(params->extradata, params->extradata_size > 0 ? size_t(params->extradata_size) : 0)) {
    *refused = "no room in the picture budget for its pictures";
    return nullptr;
  }
  decoder.reset(avcodec_alloc_context3(codec));
  int err = decoder ? avcodec_parameters_to_context(decoder.get(), params) : AVERROR(ENOMEM);
  if (err >= 0) {
    // Slice threads only: frame threads would hold frames back.
    decoder->thread_type = FF_THREAD_SLICE;
    decoder->flags |= AV_CODEC_FLAG_LOW_DELAY;
    decoder->max_pixels = pictures::kMaxSide * pictures::kMaxSide;
    decoder->get_format = BoundedFormat;
    pictures->Attach(decoder.get(), true);
    err = avcodec_open2(decoder.get(), codec, nullptr);
  }
  if (err < 0) {
    *refused = AvText(err);
    decoder.reset();
  }
  return decoder;
}

void MediaPlayerImpl::Run() {
  uint8_t* ioBuffer = static_cast<uint8_t*>(av_malloc(kIoBufferBytes));
  AVIOContext* io = ioBuffer ? avio_alloc_context(ioBuffer, kIoBufferBytes, 0, this, Read, nullptr, nullptr) : nullptr;
  if (!io) {
    av_free(ioBuffer);
    Failed(MediaPlayerError::Unknown, E_OUTOFMEMORY, u"");
    return;
  }
  AVFormatContext* format = avformat_alloc_context();
  std::unique_ptr<AVCodecContext, CodecFree> decoder;
  std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
  FramePtr frame(av_frame_alloc());
  auto cleanup = [&] {
    avformat_close_input(&format);
    av_freep(&io->buffer);
    avio_context_free(&io);
  };
  if (!format || !packet || !frame) {
    cleanup();
    Failed(MediaPlayerError::Unknown, E_OUTOFMEMORY, u"");
    return;
  }
  format->pb = io;
  format->flags |= AVFMT_FLAG_CUSTOM_IO;
  format->interrupt_callback = {Interrupted, this};
  // A live source: start from what little arrives, and never wait to estimate a rate.
  format->probesize = 1 << 20;
  format->max_analyze_duration = 500000;
  format->fps_probe_size = 0;
  int err = avformat_open_input(&format, nullptr, av_find_input_format("mpegts"), nullptr);
  if (err < 0) {
    // avformat_open_input frees the context on failure; the reader is ours.
    av_freep(&io->buffer);
    avio_context_free(&io);
    if (!stop) Failed(MediaPlayerError::SourceNotSupported, kUnsupportedStream, AvError(err));
    return;
  }
  const std::string& share = source.Impl()->share;
  input = format;
  probe.Begin(share);
  probing = true;
  err = pictures::FindStreamInfoWithinSide(format);
  probing = false;
  probe.End();  // its decoder is freed
  int index = err < 0 ? err : av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  auto pictures = std::make_shared<DecoderPictures>(share, false);
  std::string refused = cut;
  if (refused.empty() && index >= 0) decoder = OpenDecoder(format->streams[index]->codecpar, pictures, &refused);
  if (!decoder) {
    cleanup();
    if (refused.empty()) refused = AvText(err < 0 ? err : index);
    if (!stop) Log("stream of " + Utf16ToUtf8(source.Impl()->transmitter) + " refused: " + refused);
    Failed(MediaPlayerError::SourceNotSupported, kUnsupportedStream, Utf8ToUtf16(refused));
    FreeDecoder(decoder, pictures);
    return;
  }
  const AVCodecParameters* params = format->streams[index]->codecpar;
  if (params->width > 0 && params->height > 0) SetNaturalSize(uint32_t(params->width), uint32_t(params->height));
  opening = false;
  if (!stop) opened(MediaPlayer(shared_from_this()), InspectableArgs{});

  while (!stop) {
    err = av_read_frame(format, packet.get());
    if (err < 0) break;  // the end of the stream or a stop
    if (packet->stream_index == index) {
      // Parameter sets in the packet are what its picture is charged by.
      pictures->NoteStream(packet->data, size_t(packet->size));
      if (avcodec_send_packet(decoder.get(), packet.get()) >= 0) {
        while (!stop && avcodec_receive_frame(decoder.get(), frame.get()) >= 0) {
          pictures->Shown();
          Publish(frame.get());
          av_frame_unref(frame.get());
          if (frameServer) frameAvailable(MediaPlayer(shared_from_this()), InspectableArgs{});
        }
      }
    }
    av_packet_unref(packet.get());
  }
  cleanup();
  FreeDecoder(decoder, pictures);
}

}  // namespace winrt_impl

using namespace winrt_impl;

MediaPlayer::MediaPlayer() : impl_(std::make_shared<MediaPlayerImpl>()) {}

void MediaPlayer::IsVideoFrameServerEnabled(bool on) { impl_->frameServer = on; }
bool MediaPlayer::IsVideoFrameServerEnabled() const { return impl_->frameServer; }
void MediaPlayer::RealTimePlayback(bool on) { impl_->realTime = on; }
bool MediaPlayer::RealTimePlayback() const { return impl_->realTime; }
void MediaPlayer::IsMuted(bool muted) { impl_->muted = muted; }
bool MediaPlayer::IsMuted() const { return impl_->muted; }

void MediaPlayer::Source(const winrt::Windows::Media::Core::MediaSource& source) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (impl_->closed) throw winrt::hresult_error(HRESULT(0x80000013u));
  if (impl_->played) throw winrt::hresult_error(HRESULT(0x8000000Eu));
  impl_->source = source;
}

void MediaPlayer::Play() {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->closed) throw winrt::hresult_error(HRESULT(0x80000013u));
    if (impl_->played || !impl_->source) return;
    impl_->played = true;
    {
      std::lock_guard<std::mutex> frameLock(impl_->frameMutex);
      impl_->convertedCharge = pictures::Charge(impl_->source.Impl()->share, "converted picture");
    }
    {
      std::lock_guard<std::mutex> r(registryMutex);
      openPlayers.insert(impl_.get());
    }
    // The thread holds the player: a playing player lives on until Close.
    try {
      impl_->thread = std::thread([self = impl_] {
        self->Run();
        self->finished = true;
      });
      return;
    } catch (const std::system_error& e) {
      Log("no thread for the stream of " + Utf16ToUtf8(impl_->source.Impl()->transmitter) + ": " + e.what());
      impl_->finished = true;
    }
  }
  // As a player whose stream cannot be played: it fails, and nothing of it runs.
  impl_->Failed(MediaPlayerError::Unknown, E_OUTOFMEMORY, u"no thread for the stream");
}

void MediaPlayer::Close() {
  std::thread running;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->closed) return;
    impl_->closed = true;
    impl_->stop = true;
    running = std::move(impl_->thread);
  }
  {
    std::lock_guard<std::mutex> r(registryMutex);
    openPlayers.erase(impl_.get());
  }
  if (running.joinable()) {
    if (running.get_id() == std::this_thread::get_id())
      running.detach();
    else
      running.join();
  }
}

MediaPlaybackSession MediaPlayer::PlaybackSession() const { return MediaPlaybackSession(impl_); }
uint32_t MediaPlaybackSession::NaturalVideoWidth() const { return impl_->naturalWidth; }
uint32_t MediaPlaybackSession::NaturalVideoHeight() const { return impl_->naturalHeight; }

void MediaPlayer::CopyFrameToVideoSurface(const IDirect3DSurface& surface) const {
  copyStart = GetTickCount();
  if (!surface) throw winrt::hresult_error(E_POINTER);
  IDirect3DDxgiInterfaceAccess* access = nullptr;
  ID3D11Texture2D* texture = nullptr;
  if (FAILED(static_cast<::IInspectable*>(surface.Abi())->QueryInterface(&access)) || !access)
    throw winrt::hresult_error(E_INVALIDARG);
  HRESULT hr = access->GetInterface(__uuidof(ID3D11Texture2D), reinterpret_cast<void**>(&texture));
  access->Release();
  if (FAILED(hr) || !texture) throw winrt::hresult_error(E_INVALIDARG);
  struct Holder {
    ID3D11Texture2D* t;
    ~Holder() { t->Release(); }
  } holder{texture};
  D3D11_TEXTURE2D_DESC desc;
  texture->GetDesc(&desc);
  if (desc.Format != DXGI_FORMAT_B8G8R8A8_UNORM || desc.Width == 0 || desc.Height == 0)
    throw winrt::hresult_error(E_INVALIDARG);

  std::lock_guard<std::mutex> lock(impl_->frameMutex);
  const AVFrame* f = impl_->current.get();
  if (!f) throw winrt::hresult_error(kNoFrame);
  const size_t pitch = size_t(desc.Width) * 4;
  if (impl_->converted.size() != pitch * desc.Height) {
    // Made at the surface's size: within the side bound and the picture budget, or not at
    // all.
    std::vector<uint8_t>().swap(impl_->converted);
    impl_->convertedCharge.Release();
    if (desc.Width > pictures::kMaxSide || desc.Height > pictures::kMaxSide ||
        !impl_->convertedCharge.Set(pictures::BgraBytes(desc.Width, desc.Height), SizeText(desc.Width, desc.Height)))
      throw winrt::hresult_error(E_OUTOFMEMORY);
    impl_->converted.resize(pitch * desc.Height);
  }
  impl_->scaler = sws_getCachedContext(impl_->scaler, f->width, f->height, AVPixelFormat(f->format), int(desc.Width),
                                       int(desc.Height), AV_PIX_FMT_BGRA, SWS_BICUBIC, nullptr, nullptr, nullptr);
  if (!impl_->scaler) throw winrt::hresult_error(E_FAIL);
  uint8_t* planes[4] = {impl_->converted.data(), nullptr, nullptr, nullptr};
  int pitches[4] = {int(pitch), 0, 0, 0};
  if (sws_scale(impl_->scaler, f->data, f->linesize, 0, f->height, planes, pitches) <= 0)
    throw winrt::hresult_error(E_FAIL);
  // The frame is opaque whatever the source said about alpha.
  for (size_t i = 3; i < impl_->converted.size(); i += 4) impl_->converted[i] = 0xff;

  ID3D11Device* device = nullptr;
  texture->GetDevice(&device);
  if (!device) throw winrt::hresult_error(HRESULT(0x887A0005u));  // DXGI_ERROR_DEVICE_REMOVED
  ID3D11DeviceContext* context = nullptr;
  device->GetImmediateContext(&context);
  ID3D10Multithread* mt = nullptr;
  device->QueryInterface(&mt);
  if (mt) mt->Enter();
  context->UpdateSubresource(texture, 0, nullptr, impl_->converted.data(), UINT(pitch), 0);
  if (mt) {
    mt->Leave();
    mt->Release();
  }
  context->Release();
  device->Release();
}

winrt::event_token MediaPlayer::MediaOpened(OpenedHandler handler) { return impl_->opened.add(std::move(handler)); }
void MediaPlayer::MediaOpened(winrt::event_token token) { impl_->opened.remove(token); }
winrt::event_token MediaPlayer::MediaFailed(FailedHandler handler) { return impl_->failed.add(std::move(handler)); }
void MediaPlayer::MediaFailed(winrt::event_token token) { impl_->failed.remove(token); }
winrt::event_token MediaPlayer::VideoFrameAvailable(FrameHandler handler) {
  return impl_->frameAvailable.add(std::move(handler));
}
void MediaPlayer::VideoFrameAvailable(winrt::event_token token) { impl_->frameAvailable.remove(token); }

namespace winrt_testing {

std::vector<PlayerState> OpenPlayers() {
  std::vector<PlayerState> out;
  std::lock_guard<std::mutex> r(registryMutex);
  for (MediaPlayerImpl* p : openPlayers) {
    std::lock_guard<std::mutex> lock(p->mutex);
    out.push_back({Utf16ToUtf8(p->source ? p->source.Impl()->transmitter : std::u16string()), p->muted.load()});
  }
  return out;
}

uint32_t LastNaturalSizeChange() { return lastSizeChange; }

uint32_t LastFrameCopyStartOnThisThread() { return copyStart; }

bool PlayerFinished(const winrt::Windows::Media::Playback::MediaPlayer& player) { return player.Impl()->finished; }

winrt::Windows::Media::Core::MediaSource DatagramSource(int fd, const std::string& transmitter) {
  auto source = std::make_shared<MediaSourceImpl>();
  source->fd = fd;
  source->transmitter = Utf8ToUtf16(transmitter);
  source->share = transmitter;
  return winrt::Windows::Media::Core::MediaSource(source);
}

void SetDecodedFrame(const winrt::Windows::Media::Playback::MediaPlayer& player, int width, int height) {
  FramePtr f(av_frame_alloc());
  f->format = AV_PIX_FMT_YUV420P;
  f->width = width;
  f->height = height;
  if (av_frame_get_buffer(f.get(), 0) < 0) return;
  for (int y = 0; y < height; y++)
    for (int x = 0; x < width; x++) f->data[0][y * f->linesize[0] + x] = uint8_t(16 + (x + y) % 220);
  for (int y = 0; y < height / 2; y++)
    for (int x = 0; x < width / 2; x++) {
      f->data[1][y * f->linesize[1] + x] = uint8_t(16 + x % 224);
      f->data[2][y * f->linesize[2] + x] = uint8_t(16 + y % 224);
    }
  player.Impl()->Publish(f.get());
}

}  // namespace winrt_testing
