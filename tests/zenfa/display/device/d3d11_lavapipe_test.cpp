// The renderer's HLSL texts run for real: glslang's HLSL front end compiles each to SPIR-V,
// Mesa's processor Vulkan driver (lavapipe) draws a quad with it, and the picture must
// match what the layer's C++ copy of the same shader draws through the renderer, within
// one level. An edit of a text that its copy does not follow fails here.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "zenfa/display/device/D3D11Shaders.h"
#include "zenfa/display/device/lavapipe_quad.h"
#include "zenfa/display/device/renderer_fixture.h"

namespace {

namespace fs = std::filesystem;

// An HLSL text as SPIR-V, with the registers at the bindings the quad uses; empty on
// failure (glslang's messages in fixtures/lavapipe/<name>.log).
std::vector<uint32_t> Spirv(const std::string& name, const char* text, bool vertex) {
  const fs::path dir = fs::path(LUMORA_BINARY_DIR) / "fixtures" / "lavapipe";
  fs::create_directories(dir);
  const fs::path source = dir / (name + ".hlsl"), code = dir / (name + ".spv");
  std::ofstream(source) << text;
  fs::remove(code);
  const std::string command = std::string("glslangValidator -D -V -e main -S ") + (vertex ? "vert" : "frag") +
                              " --shift-texture-binding 10 --shift-sampler-binding 20 -o " + code.string() + " " +
                              source.string() + " >" + (dir / (name + ".log")).string() + " 2>&1";
  const int status = std::system(command.c_str());
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  std::ifstream in(code, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<uint32_t> words(bytes.size() / 4);
  std::memcpy(words.data(), bytes.data(), words.size() * 4);
  return words;
}

// Pictures with every level and sharp edges, so that filtering and the colour matrix
// both show.
std::vector<uint8_t> Noise(size_t bytes, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> level(0, 255);
  std::vector<uint8_t> v(bytes);
  for (auto& b : v) b = uint8_t(level(rng));
  return v;
}

constexpr int kTargetW = 64, kTargetH = 48;
constexpr int kTexW = 40, kTexH = 30;

enum class Input { Nv12, Rgba, None };

struct ShaderCase {
  const char* name;
  const char* text;
  ID3D11PixelShader* D3D11Render::RendererState::*shader;
  Input input;
};

const ShaderCase kCases[] = {
    {"nv12", D3D11Shaders::kNv12PixelShader, &D3D11Render::RendererState::psNv12, Input::Nv12},
    {"nv12_bt709", D3D11Shaders::kNv12Bt709PixelShader, &D3D11Render::RendererState::psNv12Bt709, Input::Nv12},
    {"rgba", D3D11Shaders::kRgbaPixelShader, &D3D11Render::RendererState::psRgba, Input::Rgba},
    {"opaque_rgba", D3D11Shaders::kOpaqueRgbaPixelShader, &D3D11Render::RendererState::psOpaqueRgba, Input::Rgba},
    {"solid", D3D11Shaders::kSolidPixelShader, &D3D11Render::RendererState::psSolid, Input::None},
};

// Quads drawn 1:1, and placed off the target's corner reading a cropped, shifted part of
// the texture, magnified or minified, from array slice 1 (so every constant of the vertex
// shader matters).
struct Placement {
  int x, y, w, h;
  float offsetX, offsetY, scaleX, scaleY, slice;
};
constexpr Placement kPlacements[] = {
    {0, 0, kTexW, kTexH, 0.0f, 0.0f, 1.0f, 1.0f, 1.0f},  // 1:1
    {5, 3, 50, 37, 0.05f, 0.02f, 0.8f, 0.9f, 1.0f},   // magnified
    {-6, 10, 30, 20, 0.1f, 0.0f, 0.9f, 1.0f, 1.0f},  // minified, partly outside
};

TEST_F(RendererTest, EveryShaderTextRunOnLavapipeDrawsWhatTheLayerDraws) {
  lavapipe::Quad vulkan;
  std::string why;
  ASSERT_TRUE(vulkan.Open(&why)) << why;
  const std::vector<uint32_t> vertex = Spirv("vertex", D3D11Shaders::kVertexShader, true);
  ASSERT_FALSE(vertex.empty()) << "see fixtures/lavapipe/vertex.log";
  ASSERT_TRUE(Attach(kTargetW, kTargetH));

  // Two slices of NV12 (slice 0 something else entirely) and one RGBA picture with
  // every alpha, so the blend shows too.
  const std::vector<uint8_t> y0(kTexW * kTexH, 200), uv0(kTexW * kTexH / 2, 60);
  // Lavapipe hands filtered 8-bit texels back rounded to 8 bits, which the colour matrix
  // doubles; drawn 1:1, luma is read at texel centres and chroma between four texels at
  // weights of quarters, whose sums of multiples of 16 stay whole: exact on both sides.
  const std::vector<uint8_t> y1 = Noise(kTexW * kTexH, 1);
  std::vector<uint8_t> uv1 = Noise(kTexW * kTexH / 2, 2);
  for (uint8_t& c : uv1) c = uint8_t(16 + 16 * (c % 15));
  std::vector<uint8_t> nv12Slice0 = y0, nv12Slice1 = y1;
  nv12Slice0.insert(nv12Slice0.end(), uv0.begin(), uv0.end());
  nv12Slice1.insert(nv12Slice1.end(), uv1.begin(), uv1.end());
  const std::vector<uint8_t> rgba = Noise(kTexW * kTexH * 4, 3);
  ID3D11Texture2D* nv12 = MakeTexture(DXGI_FORMAT_NV12, kTexW, kTexH, {nv12Slice0, nv12Slice1}, kTexW);
  ID3D11Texture2D* rgbaTexture = MakeTexture(DXGI_FORMAT_R8G8B8A8_UNORM, kTexW, kTexH, {rgba}, kTexW * 4);
  ASSERT_NE(nv12, nullptr);
  ASSERT_NE(rgbaTexture, nullptr);
  ID3D11ShaderResourceView* luma = MakeView(nv12, DXGI_FORMAT_R8_UNORM, 0, 2);
  ID3D11ShaderResourceView* chroma = MakeView(nv12, DXGI_FORMAT_R8G8_UNORM, 0, 2);
  ID3D11ShaderResourceView* rgbaView = MakeView2D(rgbaTexture);

  for (const ShaderCase& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint32_t> pixel = Spirv(c.name, c.text, false);
    ASSERT_FALSE(pixel.empty()) << "see fixtures/lavapipe/" << c.name << ".log";
    std::vector<lavapipe::Texture> textures;
    ID3D11ShaderResourceView *t0 = nullptr, *t1 = nullptr;
    if (c.input == Input::Nv12) {
      textures.push_back({VK_FORMAT_R8_UNORM, kTexW, kTexH, {y0, y1}, true, 1});
      textures.push_back({VK_FORMAT_R8G8_UNORM, kTexW / 2, kTexH / 2, {uv0, uv1}, true, 2});
      t0 = luma;
      t1 = chroma;
    } else if (c.input == Input::Rgba) {
      textures.push_back({VK_FORMAT_R8G8B8A8_UNORM, kTexW, kTexH, {rgba}, false, 4});
      t0 = rgbaView;
    }
    for (const Placement& p : kPlacements) {
      if (c.input == Input::Nv12 && &p != &kPlacements[0]) continue;  // 1:1 only (see above)
      SCOPED_TRACE(testing::Message() << "quad " << p.x << "," << p.y << " " << p.w << "x" << p.h);
      const float constants[12] = {float(p.x), float(p.y), float(p.w), float(p.h), p.scaleX, p.scaleY,
                                   p.slice,    0.0f,       float(kTargetW), float(kTargetH), p.offsetX, p.offsetY};
      const std::vector<uint8_t> drawn = vulkan.Draw(vertex, pixel, constants, textures, kTargetW, kTargetH, &why);
      ASSERT_EQ(drawn.size(), size_t(kTargetW) * kTargetH * 4) << why;

      D3D11Render::BeginFrame();
      Draw(D3D11Render::State().*c.shader, t0, t1, p.offsetX, p.offsetY, p.scaleX, p.scaleY, p.slice, p.x, p.y, p.w,
           p.h);
      const d3d11_testing::Frame layer = EndFrame();
      ASSERT_EQ(layer.width, kTargetW);

      int worst = 0, covered = 0, off = 0;
      std::string first;
      for (int y = 0; y < kTargetH; ++y)
        for (int x = 0; x < kTargetW; ++x) {
          const uint8_t* want = &drawn[(size_t(y) * kTargetW + x) * 4];  // R, G, B, A
          const uint8_t* got = layer.At(x, y);                            // B, G, R, A
          for (int k = 0; k < 3; ++k) {
            const int diff = std::abs(int(got[2 - k]) - int(want[k]));
            worst = std::max(worst, diff);
            if (diff > 1 && off++ < 5)
              first += "pixel " + std::to_string(x) + "," + std::to_string(y) + " " + "RGB"[k] + ": lavapipe " +
                       std::to_string(want[k]) + ", layer " + std::to_string(got[2 - k]) + "\n";
          }
          covered += want[0] | want[1] | want[2] ? 1 : 0;
        }
      EXPECT_EQ(off, 0) << "worst " << worst << "\n" << first;
      // The quad did draw something on both sides.
      EXPECT_GT(covered, p.w * p.h / 4);
    }
  }
  luma->Release();
  chroma->Release();
  rgbaView->Release();
  nv12->Release();
  rgbaTexture->Release();
}

}  // namespace
