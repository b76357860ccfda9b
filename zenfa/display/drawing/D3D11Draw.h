// The drawing functions of the Direct3D 11 renderer that the display thread calls between
// D3D11Render::BeginFrame and D3D11Render::EndFrame: a hardware-decoded frame straight
// from the decoder's surface, a frame scaled on the processor, a Miracast texture cropped
// to its content, a caption, the selection frame, and images (close button, banner,
// projection code). Each draws quads through D3D11Render::DrawQuad and keeps what it made
// for a channel in the channel's ChannelTextureEntry.
//
// Thread: the display thread, inside the render pass (under VideoScreen::mutex). Each
// function takes D3D11Render::Mutex() around its use of the context; UploadFrame reads
// the decoder's frame under the channel's decoder lock and draws only after releasing it.
// The Draw functions and UploadFrame do nothing without a swap chain; MakeTexture and
// CreateImage need only the device.
#pragma once

#include <SDL2/SDL.h>
#include <SDL2/SDL_ttf.h>

#include <cstdint>

#include "zenfa/display/device/D3D11Render.h"
#include "zenfa/display/channel/MediaChannel.h"

struct AVFrame;

namespace D3D11Render {

// A picture made by MakeTexture; owned by the caller until FreeImage.
struct Image {
  ID3D11Texture2D* texture = nullptr;
  ID3D11ShaderResourceView* view = nullptr;
  int width = 0, height = 0;
};

// Draws the channel's hardware-decoded frame into the rectangle; false when the channel
// has none to draw (the processor path then takes over).
bool UploadFrame(MediaChannel* channel, const ChannelRect& rect);
// Draws a frame scaled to width x height (planar YUV 4:2:0, limited range, BT.709 when
// its colorspace says so, else BT.601, as ScaleChannelFrame makes it), or without one
// the last frame uploaded for the channel.
void DrawChannel(MediaChannel* channel, const AVFrame* frame, int width, int height, const ChannelRect& rect);
// Draws the channel's Miracast texture, cropped to its applied content rectangle.
void DrawTexture(MediaChannel* channel, const ChannelRect& rect);
// Draws the channel's caption stretched into the rectangle; rendered again only when the
// text changes.
void DrawText(MediaChannel* channel, TTF_Font* font, const ChannelRect& rect);
// A frame of the given thickness inside the rectangle, in the selection colour.
void DrawFrameRect(const ChannelRect& rect, int thickness);
// An image from B, G, R, A bytes; null on failure.
Image* MakeTexture(const uint8_t* bgra, int width, int height, int pitch);
// An image from an SDL surface; without keepAlpha every pixel is opaque.
Image* CreateImage(SDL_Surface* surface, bool keepAlpha);
// Draws an image, blended by its alpha.
void DrawImage(Image* image, const ChannelRect& rect);
void FreeImage(Image* image);

// The non-black part of a texture (left, top, right, bottom; right and bottom
// exclusive). The texture is copied to a staging texture at one call and read at a later
// one, never waiting for the copy: false until a reading is ready, and on any failure.
bool ReadbackContentRect(MediaChannel* channel, ID3D11Texture2D* texture, int32_t& left, int32_t& top,
                         int32_t& right, int32_t& bottom);

}  // namespace D3D11Render

// Follows the non-black part of a Miracast channel's texture (at most every 500 ms): a
// reading applies from its third equal reading in a row when an edge moved by more than
// 4 pixels. Display thread, under VideoScreen::mutex; passTick is the pass's timeGetTime.
void DetectContentRect(MediaChannel* channel, DWORD passTick);
// The applied content rectangle when it fits the texture's current size (right > left,
// bottom > top, taken from a frame of that size).
bool ContentRectValid(const MediaChannel* channel, int32_t textureWidth, int32_t textureHeight);
