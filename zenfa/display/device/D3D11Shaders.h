// HLSL texts of the Direct3D 11 renderer, compiled at run time (entry point "main",
// profiles "vs_4_0" and "ps_4_0"). The constant buffer is 48 bytes: dst (target
// rectangle in window pixels), uv (texture scale x, y, array slice, 0), fb (back-buffer
// size), uvoff (texture offset). The vertex buffer is the unit square as a strip of four
// vertices, POSITION then TEXCOORD0.
#pragma once

namespace D3D11Shaders {

inline constexpr char kVertexShader[] = R"(cbuffer Params : register(b0)
{
    float4 dst;
    float4 uv;
    float2 fb;
    float2 uvoff;
};

struct VSIn
{
    float2 pos : POSITION;
    float2 tex : TEXCOORD0;
};

struct VSOut
{
    float4 pos : SV_POSITION;
    float2 tex : TEXCOORD0;
};

VSOut main(VSIn i)
{
    VSOut o;
    float2 p = i.pos * dst.zw + dst.xy;
    o.pos = float4(p.x / fb.x * 2.0 - 1.0, 1.0 - p.y / fb.y * 2.0, 0.0, 1.0);
    o.tex = i.tex * uv.xy + uvoff;
    return o;
}
)";

// NV12 to RGB, BT.601 limited range: luma in t0 (R8 view), chroma in t1 (R8G8 view),
// both texture arrays sampled at the slice in uv.z.
inline constexpr char kNv12PixelShader[] = R"(cbuffer Params : register(b0)
{
    float4 dst;
    float4 uv;
    float2 fb;
    float2 uvoff;
};

Texture2DArray texY : register(t0);
Texture2DArray texUV : register(t1);
SamplerState smp : register(s0);

struct PSIn
{
    float4 pos : SV_POSITION;
    float2 tex : TEXCOORD0;
};

float4 main(PSIn i) : SV_TARGET
{
    float3 c = float3(i.tex, uv.z);
    float y = (texY.Sample(smp, c).r - 0.0625) * 1.164383;
    float2 ch = texUV.Sample(smp, c).rg - 0.5;
    float r = y + 1.596027 * ch.y;
    float g = y - 0.391762 * ch.x - 0.812968 * ch.y;
    float b = y + 2.017232 * ch.x;
    return float4(saturate(float3(r, g, b)), 1.0);
}
)";

// The same for streams that signal BT.709 (limited range).
inline constexpr char kNv12Bt709PixelShader[] = R"(cbuffer Params : register(b0)
{
    float4 dst;
    float4 uv;
    float2 fb;
    float2 uvoff;
};

Texture2DArray texY : register(t0);
Texture2DArray texUV : register(t1);
SamplerState smp : register(s0);

struct PSIn
{
    float4 pos : SV_POSITION;
    float2 tex : TEXCOORD0;
};

float4 main(PSIn i) : SV_TARGET
{
    float3 c = float3(i.tex, uv.z);
    float y = (texY.Sample(smp, c).r - 0.0625) * 1.164383;
    float2 ch = texUV.Sample(smp, c).rg - 0.5;
    float r = y + 1.792741 * ch.y;
    float g = y - 0.213249 * ch.x - 0.532909 * ch.y;
    float b = y + 2.112402 * ch.x;
    return float4(saturate(float3(r, g, b)), 1.0);
}
)";

inline constexpr char kRgbaPixelShader[] = R"(Texture2D tex : register(t0);
SamplerState smp : register(s0);

struct PSIn
{
    float4 pos : SV_POSITION;
    float2 tex : TEXCOORD0;
};

float4 main(PSIn i) : SV_TARGET
{
    return tex.Sample(smp, i.tex);
}
)";

inline constexpr char kOpaqueRgbaPixelShader[] = R"(Texture2D tex : register(t0);
SamplerState smp : register(s0);

struct PSIn
{
    float4 pos : SV_POSITION;
    float2 tex : TEXCOORD0;
};

float4 main(PSIn i) : SV_TARGET
{
    return float4(tex.Sample(smp, i.tex).rgb, 1.0);
}
)";

inline constexpr char kSolidPixelShader[] = R"(struct PSIn
{
    float4 pos : SV_POSITION;
    float2 tex : TEXCOORD0;
};

float4 main(PSIn i) : SV_TARGET
{
    return float4(1.0, 0.75, 0.0, 1.0);
}
)";

}  // namespace D3D11Shaders
