// The renderer's HLSL texts: the run-time compiler accepts exactly these texts with their
// entry point and profiles, and Debian's glslangValidator (HLSL front end) accepts them
// too, so a typo that the platform's compiler would reject fails here as well.
#include "zenfa/display/device/D3D11Shaders.h"

#include "d3d11/d3dcompiler.h"
#include "d3d11/d3d11_testing.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

struct ShaderText {
  const char* name;
  const char* text;
  const char* profile;
};

const ShaderText kTexts[] = {
    {"vertex", D3D11Shaders::kVertexShader, "vs_4_0"},
    {"nv12", D3D11Shaders::kNv12PixelShader, "ps_4_0"},
    {"nv12_bt709", D3D11Shaders::kNv12Bt709PixelShader, "ps_4_0"},
    {"rgba", D3D11Shaders::kRgbaPixelShader, "ps_4_0"},
    {"opaque_rgba", D3D11Shaders::kOpaqueRgbaPixelShader, "ps_4_0"},
    {"solid", D3D11Shaders::kSolidPixelShader, "ps_4_0"},
};

HRESULT Compile(const std::string& text, const char* entry, const char* profile, std::string* errors,
                const D3D_SHADER_MACRO* defines = nullptr) {
  ID3DBlob* code = nullptr;
  ID3DBlob* err = nullptr;
  HRESULT hr = D3DCompile(text.data(), text.size(), "test.hlsl", defines, nullptr, entry, profile, 0, 0, &code, &err);
  if (err) {
    *errors = static_cast<const char*>(err->GetBufferPointer());
    err->Release();
  }
  if (code) {
    EXPECT_GT(code->GetBufferSize(), 0u);
    code->Release();
  }
  return hr;
}

TEST(D3D11Shaders, ProgramTextsCompileAndAnythingElseFailsWithAnError) {
  const long before = d3d11_testing::LiveObjects();
  for (const auto& t : kTexts) {
    std::string errors;
    EXPECT_EQ(Compile(t.text, "main", t.profile, &errors), S_OK) << t.name;
    EXPECT_TRUE(errors.empty()) << t.name;
    const std::string other = std::string(t.profile).rfind("vs_", 0) == 0 ? "ps_4_0" : "vs_4_0";
    // (text, entry, profile) that must fail
    const struct {
      std::string text;
      const char* entry;
      std::string profile;
    } bad[] = {
        {std::string(t.text) + " ", "main", t.profile},             // a changed text
        {std::string(t.text).replace(0, 1, "#"), "main", t.profile},
        {t.text, "Main", t.profile},                                  // no such entry point
        {t.text, "main", other},                                      // the other stage
        {t.text, "main", "ps_3_0"},
    };
    for (const auto& b : bad) {
      errors.clear();
      EXPECT_EQ(Compile(b.text, b.entry, b.profile.c_str(), &errors), E_FAIL) << t.name << " " << b.entry << " " << b.profile;
      EXPECT_NE(errors.find("error"), std::string::npos) << t.name;
    }
    const D3D_SHADER_MACRO defines[] = {{"BT709", "1"}, {nullptr, nullptr}};
    EXPECT_EQ(Compile(t.text, "main", t.profile, &errors, defines), E_FAIL) << t.name;
  }
  EXPECT_EQ(d3d11_testing::LiveObjects(), before);
}

// Runs glslangValidator on a text; its exit status.
int Validate(const std::string& name, const std::string& text, bool vertex) {
  const std::filesystem::path dir = std::filesystem::path(LUMORA_BINARY_DIR) / "fixtures" / "hlsl";
  std::filesystem::create_directories(dir);
  const std::filesystem::path file = dir / (name + ".hlsl");
  std::ofstream(file) << text;
  const std::string command = std::string("glslangValidator -D -V -e main -S ") + (vertex ? "vert" : "frag") + " -o " +
                              (dir / (name + ".spv")).string() + " " + file.string() + " >" +
                              (dir / (name + ".log")).string() + " 2>&1";
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(D3D11Shaders, GlslangAcceptsEveryTextAndRejectsATypo) {
  for (const auto& t : kTexts) {
    const bool vertex = std::string(t.profile).rfind("vs_", 0) == 0;
    EXPECT_EQ(Validate(t.name, t.text, vertex), 0) << t.name << ": see fixtures/hlsl/" << t.name << ".log";
  }
  // The validator does catch a mistake of the kind a hand edit makes.
  std::string typo = D3D11Shaders::kNv12PixelShader;
  typo.replace(typo.find("float4 main"), 6, "flaot4");
  EXPECT_NE(Validate("typo", typo, false), 0);
}

}  // namespace
