// The renderer on the processor implementation of Direct3D 11, as its tests drive it: a
// test window, textures and views made on its device, quads drawn with its own pixel
// shaders, and the back buffer captured at each Present. Every test starts as a fresh
// process would, and leaves no object of the layer behind.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "d3d11/d3d11_testing.h"
#include "zenfa/display/d3d11_test_window.h"
#include "zenfa/display/device/D3D11Render.h"

class RendererTest : public ::testing::Test {
 protected:
  void SetUp() override {
    d3d11_testing::Reset();
    d3d11_testing::CaptureBackBuffer(true);
    FreshProcess();
    baseline_ = d3d11_testing::LiveObjects();
  }
  void TearDown() override {
    D3D11Render::Shutdown();
    FreshProcess();
    window_.reset();
    // Everything the renderer made is gone after its shut-down.
    EXPECT_EQ(d3d11_testing::LiveObjects(), baseline_);
    d3d11_testing::Reset();
  }

  // A failed set-up is final for the process; each test starts as a process of its own
  // would, so the binary passes when its tests run together.
  static void FreshProcess() {
    D3D11Render::State().failed = false;
    D3D11Render::State().hwDecodeFailed = false;
  }

  bool Attach(int width, int height) {
    window_ = std::make_unique<d3d11_test::TestWindow>(width, height);
    if (!window_->get()) return false;
    return D3D11Render::AttachWindow(GetSdlWindowHwnd(window_->get()), width, height);
  }

  // Presents the frame and returns what the window was given.
  d3d11_testing::Frame EndFrame() {
    D3D11Render::EndFrame();
    d3d11_testing::Frame f;
    EXPECT_TRUE(d3d11_testing::LastPresented(&f));
    return f;
  }

  ID3D11Texture2D* MakeTexture(DXGI_FORMAT format, int width, int height, const std::vector<std::vector<uint8_t>>& slices,
                               UINT pitch) {
    CD3D11_TEXTURE2D_DESC d(format, UINT(width), UINT(height), UINT(slices.size()), 1);
    std::vector<D3D11_SUBRESOURCE_DATA> init;
    for (const auto& s : slices) init.push_back({s.data(), pitch, 0});
    ID3D11Texture2D* t = nullptr;
    EXPECT_EQ(D3D11Render::GetDevice()->CreateTexture2D(&d, init.data(), &t), S_OK);
    return t;
  }

  ID3D11ShaderResourceView* MakeView(ID3D11Texture2D* t, DXGI_FORMAT format, UINT first, UINT count) {
    D3D11_SHADER_RESOURCE_VIEW_DESC d{};
    d.Format = format;
    d.ViewDimension = D3D11_SRV_DIMENSION_TEXTURE2DARRAY;
    d.Texture2DArray.MipLevels = 1;
    d.Texture2DArray.FirstArraySlice = first;
    d.Texture2DArray.ArraySize = count;
    ID3D11ShaderResourceView* v = nullptr;
    EXPECT_EQ(D3D11Render::GetDevice()->CreateShaderResourceView(t, &d, &v), S_OK);
    return v;
  }

  ID3D11ShaderResourceView* MakeView2D(ID3D11Texture2D* t) {
    ID3D11ShaderResourceView* v = nullptr;
    EXPECT_EQ(D3D11Render::GetDevice()->CreateShaderResourceView(t, nullptr, &v), S_OK);
    return v;
  }

  void Draw(ID3D11PixelShader* ps, ID3D11ShaderResourceView* t0, ID3D11ShaderResourceView* t1, float ox, float oy,
            float sx, float sy, float slice, int x, int y, int w, int h) {
    D3D11Render::DeviceLock lock;
    D3D11Render::DrawQuad(ps, t0, t1, ox, oy, sx, sy, slice, x, y, w, h);
  }

  std::unique_ptr<d3d11_test::TestWindow> window_;
  long baseline_ = 0;
};
