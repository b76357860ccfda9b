// The display thread: set-up, the event loop (close, selection, zoom) and the render pass
// that checks every channel, keeps the window shown while something can be displayed,
// lays the channels out and draws them.
#include "zenfa/display/screen/DisplayThread.h"

#include <SDL_image.h>

#include <cmath>

#include "common/ZenfaInterface.h"
#include "zenfa/display/drawing/D3D11Draw.h"
#include "zenfa/display/device/D3D11Render.h"
#include "zenfa/display/device/DebugLog.h"
#include "zenfa/display/screen/AudioOutput.h"
#include "zenfa/display/screen/ReceiverHooks.h"

namespace {

constexpr int kMinVideoSide = 101;
constexpr int32_t kMiracastSilenceMs = 10000;
constexpr int32_t kStallMs = 801;

bool SizeInBounds(int w, int h) {
  return w >= kMinVideoSide && w <= kMaxVideoSide && h >= kMinVideoSide && h <= kMaxVideoSide;
}

bool Contains(const ChannelRect& r, int x, int y) {
  // Half-open, so the first row and column of a tile belong to it.
  return x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h;
}

}  // namespace

bool DisplayThread::SetUp() {
  // A SIGTERM ends the program; SDL must not turn it into the user closing the display.
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  if (SDL_Init(SDL_INIT_TIMER | SDL_INIT_AUDIO | SDL_INIT_VIDEO) != 0) {
    DebugLog("SDL: Could not initialize (%s)\n", SDL_GetError());
    return false;
  }
  sdlStarted = true;
  StartAudioOutputs(screen);
  if (TTF_Init() != 0) {
    DebugLog("Could not initialize SDL_ttf - %s\n", TTF_GetError());
    return false;
  }
  ttfStarted = true;
  const std::string dir = GetExeDir();
  baseFont = TTF_OpenFont((dir + "simhei.ttf").c_str(), 40);
  if (!baseFont) {
    DebugLog("Could not initialize font - %s\n", TTF_GetError());
    return false;
  }
  SDL_EventState(SDL_SYSWMEVENT, SDL_IGNORE);
  SDL_EventState(SDL_USEREVENT, SDL_IGNORE);
  d3dReady = D3D11Render::Init();
  closeSurface = IMG_Load((dir + "Close.png").c_str());
  bkgSurface = IMG_Load((dir + "Bkg.png").c_str());

  SDL_Init(SDL_INIT_TIMER | SDL_INIT_VIDEO);
  SDL_DisplayMode mode;
  if (SDL_GetDesktopDisplayMode(0, &mode) == 0) {
    screen->width = mode.w;
    screen->height = mode.h;
  } else {
    SDL_Log("SDL_GetDesktopDisplayMode failed: %s", SDL_GetError());
  }
  metrics = DisplayMetrics::ForWidth(screen->width);
  captionFont = TTF_OpenFont((dir + "simhei.ttf").c_str(), static_cast<int>(0.5 + 40 * metrics.scale));
  if (!captionFont) captionFont = baseFont;
  return true;
}

void DisplayThread::TearDown() {
  ReleaseImages();
  DropWindow();
  if (d3dReady) D3D11Render::Shutdown();
  d3dReady = false;
  if (closeSurface) SDL_FreeSurface(closeSurface);
  if (bkgSurface) SDL_FreeSurface(bkgSurface);
  closeSurface = bkgSurface = nullptr;
  if (captionFont && captionFont != baseFont) TTF_CloseFont(captionFont);
  if (baseFont) TTF_CloseFont(baseFont);
  captionFont = baseFont = nullptr;
  if (ttfStarted) TTF_Quit();
  // The outputs close before SDL quits: the output thread may be inside SDL.
  StopAudioOutputs(screen);
  if (sdlStarted) SDL_Quit();
  ttfStarted = sdlStarted = false;
  // SDL keeps per-thread data (its error text) that only its own threads free on exit.
  SDL_TLSCleanup();
}

void VideoScreen::RenderLoop(VideoScreen* screen) {
  DisplayThread d(screen);
  // A set-up error ends the thread, not the program: the shell and the receivers go on,
  // and the log says why nothing is shown.
  if (!d.SetUp()) {
    DebugLog("VideoScreen: display set-up failed; nothing will be shown\n");
    d.TearDown();
    screen->running = 0;
    return;
  }
  while (VideoScreen::Instance() == screen && screen->running) {
    const DWORD now = timeGetTime();
    if (d.havePreviousTick && TickDiff(now, d.previousTick) >= kStallMs)
      DebugLog("渲染循环 stall: %d ms（画面/点击同步冻结）\n", TickDiff(now, d.previousTick));
    d.previousTick = now;
    d.havePreviousTick = true;
    SDL_Delay(2);
    if (d.HandleEvents()) continue;  // a close skips this round's pass
    d.RenderPass();
  }
  d.TearDown();
  screen->running = 0;
}

bool DisplayThread::HandleEvents() {
  // Messages for the display window (none are expected) must not pile up in its queue.
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
  }
  // Every waiting event each round: one per round would let motion back up behind clicks.
  bool closed = false;
  SDL_Event e;
  while (SDL_PollEvent(&e)) {
    if (e.type == SDL_QUIT) {
      Close();
      closed = true;
    } else if (e.type == SDL_MOUSEBUTTONDOWN) {
      int w = 0, h = 0;
      if (window) SDL_GetWindowSize(window, &w, &h);
      if (e.button.x > w - metrics.closeWidth && e.button.y < metrics.closeHeight) {
        Close();
        closed = true;
      } else if (!pressed) {
        Click(e.button);
        pressed = true;
      }
    } else if (e.type == SDL_MOUSEBUTTONUP) {
      pressed = false;
    }
  }
  return closed;
}

void DisplayThread::Close() {
  LastCloseTick.Mark();
  VideoScreen::StopSessions(screen);
  if (screen->withReceivers) {
    WithdrawAirPlay();
    ProjectionCode.Set("");
  }
  // The channels are gone: the next pass finds nothing to show and hides the window.
  // Hiding at once keeps the last picture from staying up during that pass.
  if (!d3dActive) software.ReleaseFrameTexture();
  Hide();
  if (screen->withReceivers) {
    if (HWND main = FindWindowRetry(kZenfaWindowClass, u""))
      PostMessageW(main, WM_ZENFA_CMD, ZENFA_CMD_STOP_ALL, 0);
  }
  ready = 0;
}

void DisplayThread::Click(const SDL_MouseButtonEvent& button) {
  ScreenLock hold(screen);
  VideoScreen* s = screen;
  MediaChannel* hit = nullptr;
  // Tiles hidden by the zoom keep their last rectangles and can still be selected.
  for (auto& [key, channel] : s->channels) {
    if (Contains(channel->rect, button.x, button.y)) {
      hit = channel.get();
      break;
    }
  }
  if (button.clicks < 2) {
    if (hit && hit != s->selected) {
      FlushAudioQueue(s);
      s->selected = hit;
      if (hit->miracastId < 0) {
        PlayChannelAudio(s, hit);
        hit->FlushAudioBlocks();
      }
      UpdateMiracastMute(s);
      DebugLog("选中路切换: %s\n", hit->caption.c_str());
      redraw = true;
    }
  } else {
    if (s->zoomed)
      s->zoomed = nullptr;
    else if (hit && s->channels.size() >= 2)
      s->zoomed = hit;
    layoutDirty = true;
  }
}

void DisplayThread::RenderPass() {
  VideoScreen* s = screen;
  ScreenLock hold(s);
  // Read under the lock: a frame stamped while this thread waited for it is not "older"
  // than a "now" taken before.
  const DWORD now = timeGetTime();
  bool anyDirty = false;
  ready = 0;
  removals.clear();
  for (auto& [key, owned] : s->channels) {
    MediaChannel* ch = owned.get();
    int w = 0, h = 0;
    bool displayable = false;
    if (ch->miracastTexture) {
      if (ch->lastFrameTick != 0 && TickDiff(now, ch->lastFrameTick) > kMiracastSilenceMs) {
        removals.push_back(key);
        continue;
      }
      DetectContentRect(ch, now);
      const ContentRect& c = ch->contentRect;
      if (ContentRectValid(ch, ch->miracastWidth, ch->miracastHeight)) {
        w = c.right - c.left;
        h = c.bottom - c.top;
      } else {
        w = ch->miracastWidth;
        h = ch->miracastHeight;
      }
    } else {
      ch->LockDecoder();
      const AVFrame* f = ch->currentFrame;
      // The decoder's own size is its thread's, which decodes without this lock: the copy
      // it publishes under the lock.
      w = f && f->width > 0 ? f->width : ch->decoderSize[0];
      h = f && f->height > 0 ? f->height : ch->decoderSize[1];
      displayable = f && f->width > 0 && f->height > 0 && f->format != AV_PIX_FMT_NONE;
      ch->UnlockDecoder();
    }
    if (SizeInBounds(w, h)) {
      anyDirty = anyDirty || ch->frameDirty;
      if (w != ch->videoSize[0] || h != ch->videoSize[1]) {
        ch->videoSize[0] = w;
        ch->videoSize[1] = h;
        DebugLog("视频高度宽度变化: %d %d\n", w, h);
        layoutDirty = true;
      }
    } else if (ch->decoder) {
      DebugLog("视频高度宽度错误: %d %d\n", w, h);
    }
    if (ch->videoSize[0] > 0 && ch->videoSize[1] > 0 && (!ch->decoder || displayable)) ++ready;
  }
  for (const std::string& key : removals) {
    auto it = s->channels.find(key);
    if (it == s->channels.end()) continue;
    DebugLog("Miracast 看门狗摘频道（10s 无帧）: %s\n", it->second->caption.c_str());
    RemoveChannel(s, key);
  }

  if (window) {
    if (ready >= 1)
      Show();
    else
      Hide();
  }
  // A click, a zoom, a new projection code or a changed set of tiles changes the picture
  // as much as a new frame does.
  const uint32_t codeVersion = ProjectionCode.Version();
  anyDirty = anyDirty || redraw || layoutDirty || ready != previousReady || codeVersion != drawnCodeVersion;
  if (!anyDirty || ready == 0) return;

  placed.clear();
  all.clear();
  for (auto& [key, owned] : s->channels) {
    MediaChannel* ch = owned.get();
    all.push_back(ch);
    if (ch->videoSize[0] > 0 && ch->videoSize[1] > 0 && (ch->miracastTexture || ch->decoder)) placed.push_back(ch);
  }
  const int W = s->width, H = s->height;
  LayoutTiles(layout, W, H, placed);

  if (W != windowW || H != windowH || ready != previousReady || layoutDirty) {
    if (W != windowW || H != windowH || ready != previousReady) s->zoomed = nullptr;
    if (window && (W != windowW || H != windowH)) DropWindow();
    if (!window) {
      if (!MakeWindow(W, H)) return;
    } else if (!d3dActive) {
      software.RemakeTextures();
    }
    windowW = W;
    windowH = H;
    // Tiles moved or changed size: every picture is drawn again, not only new frames.
    RedrawAllFrames();
  }

  DisplayScene scene;
  scene.channels = std::span<MediaChannel* const>(all);
  scene.zoomed = s->zoomed;
  scene.selected = s->selected;
  scene.width = W;
  scene.height = H;
  scene.baseFont = baseFont;
  scene.captionFont = captionFont;
  scene.metrics = metrics;
  scene.projectionCode = ProjectionCode.Get();
  if (d3dActive)
    Direct3DPass(scene);
  else
    software.Pass(scene);
  layoutDirty = false;
  redraw = false;
  drawnCodeVersion = codeVersion;
  previousReady = ready;
}

void DisplayThread::RedrawAllFrames() {
  for (MediaChannel* ch : all) {
    if (!ch->decoder) continue;
    ch->LockDecoder();
    if (ch->hasFrame) {
      ch->frameDirty = 1;
      ch->framePending = 1;
    }
    ch->UnlockDecoder();
  }
}
