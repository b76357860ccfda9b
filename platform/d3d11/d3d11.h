// Direct3D 11: the subset the projection program and the Miracast library call, with
// the platform's names. The device is the processor (see d3d11_cpu.cpp): textures live
// in system memory, Draw rasterises the unit-quad strip and runs the pixel shaders that
// D3DCompile recognised (d3dcompiler.h). Views hold a reference on their resource; the
// context holds references on what is bound until it is unbound or ClearState runs.
//
// Threads: device methods may be called from any thread. The immediate context is for
// one thread at a time, unless the device is multithread-protected (ID3D10Multithread),
// then each context call takes the device-wide recursive lock that Enter/Leave take.
#pragma once

#include "d3d11/dxgi1_2.h"

typedef float FLOAT;
typedef int INT;
typedef uint8_t UINT8;

// ---- enumerations ----------------------------------------------------------------------
typedef enum D3D_DRIVER_TYPE {
  D3D_DRIVER_TYPE_UNKNOWN = 0,
  D3D_DRIVER_TYPE_HARDWARE = 1,
  D3D_DRIVER_TYPE_REFERENCE = 2,
  D3D_DRIVER_TYPE_NULL = 3,
  D3D_DRIVER_TYPE_SOFTWARE = 4,
  D3D_DRIVER_TYPE_WARP = 5,
} D3D_DRIVER_TYPE;

// Each level's major and minor version sit in the upper hex digits (0xa100 is 10.1, 0xb000 is
// 11.0), so numeric order is level order. That is what lets "the first of the list at or below
// 11.1" be a plain comparison: 0xb100 passes, and anything larger does not.
typedef enum D3D_FEATURE_LEVEL {
  D3D_FEATURE_LEVEL_9_1 = 0x9100,
  D3D_FEATURE_LEVEL_9_2 = 0x9200,
  D3D_FEATURE_LEVEL_9_3 = 0x9300,
  D3D_FEATURE_LEVEL_10_0 = 0xa000,
  D3D_FEATURE_LEVEL_10_1 = 0xa100,
  D3D_FEATURE_LEVEL_11_0 = 0xb000,
  D3D_FEATURE_LEVEL_11_1 = 0xb100,
} D3D_FEATURE_LEVEL;

// The value to pass as sdkVersion to D3D11CreateDevice; the flags below are bits to OR together
// into its flags argument.
#define D3D11_SDK_VERSION 7u
#define D3D11_CREATE_DEVICE_SINGLETHREADED 0x1u
#define D3D11_CREATE_DEVICE_DEBUG 0x2u
#define D3D11_CREATE_DEVICE_BGRA_SUPPORT 0x20u
#define D3D11_CREATE_DEVICE_VIDEO_SUPPORT 0x800u

// Usage decides who may touch a resource's memory. Staging resources are the ones normally mapped
// for reading back, and dynamic ones are mapped with WRITE_DISCARD.
typedef enum D3D11_USAGE {
  D3D11_USAGE_DEFAULT = 0,
  D3D11_USAGE_IMMUTABLE = 1,
  D3D11_USAGE_DYNAMIC = 2,
  D3D11_USAGE_STAGING = 3,
} D3D11_USAGE;

// Bits ORed into BindFlags. A texture that is both drawn into and sampled carries 0x20 | 0x8 =
// 0x28.
typedef enum D3D11_BIND_FLAG {
  D3D11_BIND_VERTEX_BUFFER = 0x1,
  D3D11_BIND_INDEX_BUFFER = 0x2,
  D3D11_BIND_CONSTANT_BUFFER = 0x4,
  D3D11_BIND_SHADER_RESOURCE = 0x8,
  D3D11_BIND_RENDER_TARGET = 0x20,
  D3D11_BIND_DECODER = 0x200,
} D3D11_BIND_FLAG;

// Bits for the CPUAccessFlags field, kept apart from BindFlags. A staging texture that is read
// back carries D3D11_CPU_ACCESS_READ.
typedef enum D3D11_CPU_ACCESS_FLAG {
  D3D11_CPU_ACCESS_WRITE = 0x10000,
  D3D11_CPU_ACCESS_READ = 0x20000,
} D3D11_CPU_ACCESS_FLAG;

// Values for Map's mapType argument. D3D11_MAP_FLAG_DO_NOT_WAIT goes in mapFlags instead, never
// ORed into mapType.
typedef enum D3D11_MAP {
  D3D11_MAP_READ = 1,
  D3D11_MAP_WRITE = 2,
  D3D11_MAP_READ_WRITE = 3,
  D3D11_MAP_WRITE_DISCARD = 4,
  D3D11_MAP_WRITE_NO_OVERWRITE = 5,
} D3D11_MAP;
#define D3D11_MAP_FLAG_DO_NOT_WAIT 0x100000u

// What ID3D11Resource::GetType reports, so a caller can tell a buffer from a texture before
// casting.
typedef enum D3D11_RESOURCE_DIMENSION {
  D3D11_RESOURCE_DIMENSION_UNKNOWN = 0,
  D3D11_RESOURCE_DIMENSION_BUFFER = 1,
  D3D11_RESOURCE_DIMENSION_TEXTURE1D = 2,
  D3D11_RESOURCE_DIMENSION_TEXTURE2D = 3,
  D3D11_RESOURCE_DIMENSION_TEXTURE3D = 4,
} D3D11_RESOURCE_DIMENSION;

// ViewDimension selects which member of the view description's union is read: 4 reads Texture2D
// and 5 reads Texture2DArray. A description whose dimension and filled member disagree describes a
// different view.
typedef enum D3D11_SRV_DIMENSION {
  D3D11_SRV_DIMENSION_UNKNOWN = 0,
  D3D11_SRV_DIMENSION_TEXTURE2D = 4,
  D3D11_SRV_DIMENSION_TEXTURE2DARRAY = 5,
} D3D11_SRV_DIMENSION;

typedef enum D3D11_RTV_DIMENSION {
  D3D11_RTV_DIMENSION_UNKNOWN = 0,
  D3D11_RTV_DIMENSION_TEXTURE2D = 4,
  D3D11_RTV_DIMENSION_TEXTURE2DARRAY = 5,
} D3D11_RTV_DIMENSION;

// Draw rasterises the unit-quad strip, so TRIANGLESTRIP is the topology that matches it. The
// D3D11_ aliases below let code written with either spelling compile.
typedef enum D3D_PRIMITIVE_TOPOLOGY {
  D3D_PRIMITIVE_TOPOLOGY_UNDEFINED = 0,
  D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST = 4,
  D3D_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP = 5,
} D3D_PRIMITIVE_TOPOLOGY;
typedef D3D_PRIMITIVE_TOPOLOGY D3D11_PRIMITIVE_TOPOLOGY;
#define D3D11_PRIMITIVE_TOPOLOGY_UNDEFINED D3D_PRIMITIVE_TOPOLOGY_UNDEFINED
#define D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST
#define D3D11_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP D3D_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP

typedef enum D3D11_INPUT_CLASSIFICATION {
  D3D11_INPUT_PER_VERTEX_DATA = 0,
  D3D11_INPUT_PER_INSTANCE_DATA = 1,
} D3D11_INPUT_CLASSIFICATION;
// Given as AlignedByteOffset, it places an element right after the one before it. All bits are
// set, so it can never be mistaken for a real offset.
#define D3D11_APPEND_ALIGNED_ELEMENT 0xffffffffu

// Only two filters are named. 0 samples the nearest texel, and 0x15 is linear in minification,
// magnification and between mip levels.
typedef enum D3D11_FILTER {
  D3D11_FILTER_MIN_MAG_MIP_POINT = 0,
  D3D11_FILTER_MIN_MAG_MIP_LINEAR = 0x15,
} D3D11_FILTER;

// Like the comparison, blend, blend-op, fill, cull and stencil-op enumerations, no mode here has
// the value 0. A description left zeroed therefore holds no valid choice and must be filled field
// by field.
typedef enum D3D11_TEXTURE_ADDRESS_MODE {
  D3D11_TEXTURE_ADDRESS_WRAP = 1,
  D3D11_TEXTURE_ADDRESS_MIRROR = 2,
  D3D11_TEXTURE_ADDRESS_CLAMP = 3,
  D3D11_TEXTURE_ADDRESS_BORDER = 4,
} D3D11_TEXTURE_ADDRESS_MODE;

typedef enum D3D11_COMPARISON_FUNC {
  D3D11_COMPARISON_NEVER = 1,
  D3D11_COMPARISON_LESS = 2,
  D3D11_COMPARISON_EQUAL = 3,
  D3D11_COMPARISON_LESS_EQUAL = 4,
  D3D11_COMPARISON_GREATER = 5,
  D3D11_COMPARISON_NOT_EQUAL = 6,
  D3D11_COMPARISON_GREATER_EQUAL = 7,
  D3D11_COMPARISON_ALWAYS = 8,
} D3D11_COMPARISON_FUNC;
// The largest finite float. As a sampler's MaxLOD it leaves every mip level reachable.
#define D3D11_FLOAT32_MAX 3.402823466e+38f

typedef enum D3D11_BLEND {
  D3D11_BLEND_ZERO = 1,
  D3D11_BLEND_ONE = 2,
  D3D11_BLEND_SRC_COLOR = 3,
  D3D11_BLEND_INV_SRC_COLOR = 4,
  D3D11_BLEND_SRC_ALPHA = 5,
  D3D11_BLEND_INV_SRC_ALPHA = 6,
  D3D11_BLEND_DEST_ALPHA = 7,
  D3D11_BLEND_INV_DEST_ALPHA = 8,
} D3D11_BLEND;

typedef enum D3D11_BLEND_OP {
  D3D11_BLEND_OP_ADD = 1,
  D3D11_BLEND_OP_SUBTRACT = 2,
  D3D11_BLEND_OP_REV_SUBTRACT = 3,
  D3D11_BLEND_OP_MIN = 4,
  D3D11_BLEND_OP_MAX = 5,
} D3D11_BLEND_OP;

// Bits of a render target's write mask. ALL is 1|2|4|8 = 15, which fits the one-byte
// RenderTargetWriteMask.
typedef enum D3D11_COLOR_WRITE_ENABLE {
  D3D11_COLOR_WRITE_ENABLE_RED = 1,
  D3D11_COLOR_WRITE_ENABLE_GREEN = 2,
  D3D11_COLOR_WRITE_ENABLE_BLUE = 4,
  D3D11_COLOR_WRITE_ENABLE_ALPHA = 8,
  D3D11_COLOR_WRITE_ENABLE_ALL = 15,
} D3D11_COLOR_WRITE_ENABLE;

typedef enum D3D11_FILL_MODE { D3D11_FILL_WIREFRAME = 2, D3D11_FILL_SOLID = 3 } D3D11_FILL_MODE;
typedef enum D3D11_CULL_MODE { D3D11_CULL_NONE = 1, D3D11_CULL_FRONT = 2, D3D11_CULL_BACK = 3 } D3D11_CULL_MODE;
typedef enum D3D11_DEPTH_WRITE_MASK { D3D11_DEPTH_WRITE_MASK_ZERO = 0, D3D11_DEPTH_WRITE_MASK_ALL = 1 } D3D11_DEPTH_WRITE_MASK;
typedef enum D3D11_STENCIL_OP { D3D11_STENCIL_OP_KEEP = 1 } D3D11_STENCIL_OP;

// ---- descriptions ------------------------------------------------------------------------
typedef struct D3D11_TEXTURE2D_DESC {
  UINT Width;
  UINT Height;
  UINT MipLevels;
  UINT ArraySize;
  DXGI_FORMAT Format;
  DXGI_SAMPLE_DESC SampleDesc;
  D3D11_USAGE Usage;
  UINT BindFlags;
  UINT CPUAccessFlags;
  UINT MiscFlags;
} D3D11_TEXTURE2D_DESC;

// A texture description filled in one expression, as the Windows SDK's helper does, with
// the same defaults (mipLevels 0 asks for the whole chain: one level is mipLevels 1).
struct CD3D11_TEXTURE2D_DESC : public D3D11_TEXTURE2D_DESC {
  // The defaulted constructor leaves the fields unset unless the object is value-initialised with
  // {}.
  CD3D11_TEXTURE2D_DESC() = default;
  explicit CD3D11_TEXTURE2D_DESC(const D3D11_TEXTURE2D_DESC& o) : D3D11_TEXTURE2D_DESC(o) {}
  // With only the first three arguments, for example (format, 1920, 1080), the result is one
  // slice, the whole mip chain, shader-resource binding, default usage, no CPU access and one
  // sample of quality 0.
  explicit CD3D11_TEXTURE2D_DESC(DXGI_FORMAT format, UINT width, UINT height, UINT arraySize = 1,
                                 UINT mipLevels = 0, UINT bindFlags = D3D11_BIND_SHADER_RESOURCE,
                                 D3D11_USAGE usage = D3D11_USAGE_DEFAULT, UINT cpuAccessFlags = 0,
                                 UINT sampleCount = 1, UINT sampleQuality = 0, UINT miscFlags = 0) {
    Width = width;
    Height = height;
    MipLevels = mipLevels;
    ArraySize = arraySize;
    Format = format;
    SampleDesc.Count = sampleCount;
    SampleDesc.Quality = sampleQuality;
    Usage = usage;
    BindFlags = bindFlags;
    CPUAccessFlags = cpuAccessFlags;
    MiscFlags = miscFlags;
  }
};

// ByteWidth is the buffer's size in bytes. StructureByteStride matters only to structured buffers
// and is otherwise 0.
typedef struct D3D11_BUFFER_DESC {
  UINT ByteWidth;
  D3D11_USAGE Usage;
  UINT BindFlags;
  UINT CPUAccessFlags;
  UINT MiscFlags;
  UINT StructureByteStride;
} D3D11_BUFFER_DESC;

// The initial contents given at creation. SysMemPitch is the distance in bytes between rows of the
// source, for example 1920 pixels of a 4-byte format give 7680, and SysMemSlicePitch is the
// distance between depth slices.
typedef struct D3D11_SUBRESOURCE_DATA {
  const void* pSysMem;
  UINT SysMemPitch;
  UINT SysMemSlicePitch;
} D3D11_SUBRESOURCE_DATA;

// Map fills this in. Row y of the mapped data starts at pData plus y times RowPitch, so rows are
// to be stepped by RowPitch rather than by width times pixel size.
typedef struct D3D11_MAPPED_SUBRESOURCE {
  void* pData;
  UINT RowPitch;
  UINT DepthPitch;
} D3D11_MAPPED_SUBRESOURCE;

typedef struct D3D11_TEX2D_SRV {
  UINT MostDetailedMip;
  UINT MipLevels;
} D3D11_TEX2D_SRV;
typedef struct D3D11_TEX2D_ARRAY_SRV {
  UINT MostDetailedMip;
  UINT MipLevels;
  UINT FirstArraySlice;
  UINT ArraySize;
} D3D11_TEX2D_ARRAY_SRV;
// ViewDimension names which union member holds the mip range and, for arrays, the slices the view
// covers.
typedef struct D3D11_SHADER_RESOURCE_VIEW_DESC {
  DXGI_FORMAT Format;
  D3D11_SRV_DIMENSION ViewDimension;
  union {
    D3D11_TEX2D_SRV Texture2D;
    D3D11_TEX2D_ARRAY_SRV Texture2DArray;
  };
} D3D11_SHADER_RESOURCE_VIEW_DESC;

typedef struct D3D11_TEX2D_RTV {
  UINT MipSlice;
} D3D11_TEX2D_RTV;
typedef struct D3D11_TEX2D_ARRAY_RTV {
  UINT MipSlice;
  UINT FirstArraySlice;
  UINT ArraySize;
} D3D11_TEX2D_ARRAY_RTV;
// MipSlice is the single mip level the view renders into. The array form also limits the view to
// ArraySize slices starting at FirstArraySlice.
typedef struct D3D11_RENDER_TARGET_VIEW_DESC {
  DXGI_FORMAT Format;
  D3D11_RTV_DIMENSION ViewDimension;
  union {
    D3D11_TEX2D_RTV Texture2D;
    D3D11_TEX2D_ARRAY_RTV Texture2DArray;
  };
} D3D11_RENDER_TARGET_VIEW_DESC;

// One input element binds a shader input, named by SemanticName and SemanticIndex, to data at
// AlignedByteOffset within the vertex buffer of InputSlot.
typedef struct D3D11_INPUT_ELEMENT_DESC {
  LPCSTR SemanticName;
  UINT SemanticIndex;
  DXGI_FORMAT Format;
  UINT InputSlot;
  UINT AlignedByteOffset;
  D3D11_INPUT_CLASSIFICATION InputSlotClass;
  UINT InstanceDataStepRate;
} D3D11_INPUT_ELEMENT_DESC;

// BorderColor is used only with the BORDER address mode. MinLOD and MaxLOD bound the mip levels
// that sampling may use.
typedef struct D3D11_SAMPLER_DESC {
  D3D11_FILTER Filter;
  D3D11_TEXTURE_ADDRESS_MODE AddressU;
  D3D11_TEXTURE_ADDRESS_MODE AddressV;
  D3D11_TEXTURE_ADDRESS_MODE AddressW;
  FLOAT MipLODBias;
  UINT MaxAnisotropy;
  D3D11_COMPARISON_FUNC ComparisonFunc;
  FLOAT BorderColor[4];
  FLOAT MinLOD;
  FLOAT MaxLOD;
} D3D11_SAMPLER_DESC;

typedef struct D3D11_RENDER_TARGET_BLEND_DESC {
  BOOL BlendEnable;
  D3D11_BLEND SrcBlend;
  D3D11_BLEND DestBlend;
  D3D11_BLEND_OP BlendOp;
  D3D11_BLEND SrcBlendAlpha;
  D3D11_BLEND DestBlendAlpha;
  D3D11_BLEND_OP BlendOpAlpha;
  UINT8 RenderTargetWriteMask;
} D3D11_RENDER_TARGET_BLEND_DESC;
// Eight entries, one for each render-target slot that OMSetRenderTargets can bind.
typedef struct D3D11_BLEND_DESC {
  BOOL AlphaToCoverageEnable;
  BOOL IndependentBlendEnable;
  D3D11_RENDER_TARGET_BLEND_DESC RenderTarget[8];
} D3D11_BLEND_DESC;

typedef struct D3D11_RASTERIZER_DESC {
  D3D11_FILL_MODE FillMode;
  D3D11_CULL_MODE CullMode;
  BOOL FrontCounterClockwise;
  INT DepthBias;
  FLOAT DepthBiasClamp;
  FLOAT SlopeScaledDepthBias;
  BOOL DepthClipEnable;
  BOOL ScissorEnable;
  BOOL MultisampleEnable;
  BOOL AntialiasedLineEnable;
} D3D11_RASTERIZER_DESC;

typedef struct D3D11_DEPTH_STENCILOP_DESC {
  D3D11_STENCIL_OP StencilFailOp;
  D3D11_STENCIL_OP StencilDepthFailOp;
  D3D11_STENCIL_OP StencilPassOp;
  D3D11_COMPARISON_FUNC StencilFunc;
} D3D11_DEPTH_STENCILOP_DESC;
typedef struct D3D11_DEPTH_STENCIL_DESC {
  BOOL DepthEnable;
  D3D11_DEPTH_WRITE_MASK DepthWriteMask;
  D3D11_COMPARISON_FUNC DepthFunc;
  BOOL StencilEnable;
  UINT8 StencilReadMask;
  UINT8 StencilWriteMask;
  D3D11_DEPTH_STENCILOP_DESC FrontFace;
  D3D11_DEPTH_STENCILOP_DESC BackFace;
} D3D11_DEPTH_STENCIL_DESC;

// The rectangle, in render-target pixels, that the unit quad is mapped onto, with the depth range
// from MinDepth to MaxDepth.
typedef struct D3D11_VIEWPORT {
  FLOAT TopLeftX;
  FLOAT TopLeftY;
  FLOAT Width;
  FLOAT Height;
  FLOAT MinDepth;
  FLOAT MaxDepth;
} D3D11_VIEWPORT;

// The right, bottom and back edges are exclusive. A box of {0, 0, 0, 16, 16, 1} covers a 16 by 16
// block of one slice.
typedef struct D3D11_BOX {
  UINT left;
  UINT top;
  UINT front;
  UINT right;
  UINT bottom;
  UINT back;
} D3D11_BOX;

// ---- interfaces --------------------------------------------------------------------------
struct ID3D11Device;
struct ID3D11ClassLinkage;
struct ID3D11ClassInstance;
struct ID3D11DepthStencilView;
// Video decoding interfaces exist on the platform only; FFmpeg's device record names them.
struct ID3D11VideoDevice;
struct ID3D11VideoContext;

// Every object made by a device can name that device. Following COM's rule, the pointer GetDevice
// writes carries a reference the caller releases.
struct ID3D11DeviceChild : IUnknown {
  LUMORA_IID(40);
  virtual void GetDevice(ID3D11Device** device) = 0;
};

// The common base of buffers and textures, which lets CopyResource, Map and the view constructors
// take either one.
struct ID3D11Resource : ID3D11DeviceChild {
  LUMORA_IID(41);
  virtual void GetType(D3D11_RESOURCE_DIMENSION* dimension) = 0;
};

struct ID3D11Buffer : ID3D11Resource {
  LUMORA_IID(42);
  virtual void GetDesc(D3D11_BUFFER_DESC* desc) = 0;
};

// Also an IDXGISurface (QueryInterface).
struct ID3D11Texture2D : ID3D11Resource {
  LUMORA_IID(43);
  virtual void GetDesc(D3D11_TEXTURE2D_DESC* desc) = 0;
};

// GetResource hands back the resource the view was made on, with a reference of its own for the
// caller to release.
struct ID3D11View : ID3D11DeviceChild {
  LUMORA_IID(44);
  virtual void GetResource(ID3D11Resource** resource) = 0;
};

struct ID3D11ShaderResourceView : ID3D11View {
  LUMORA_IID(45);
  virtual void GetDesc(D3D11_SHADER_RESOURCE_VIEW_DESC* desc) = 0;
};

struct ID3D11RenderTargetView : ID3D11View {
  LUMORA_IID(46);
  virtual void GetDesc(D3D11_RENDER_TARGET_VIEW_DESC* desc) = 0;
};

struct ID3D11VertexShader : ID3D11DeviceChild { LUMORA_IID(47); };
struct ID3D11PixelShader : ID3D11DeviceChild { LUMORA_IID(48); };
struct ID3D11InputLayout : ID3D11DeviceChild { LUMORA_IID(49); };

struct ID3D11SamplerState : ID3D11DeviceChild {
  LUMORA_IID(50);
  virtual void GetDesc(D3D11_SAMPLER_DESC* desc) = 0;
};
struct ID3D11BlendState : ID3D11DeviceChild {
  LUMORA_IID(51);
  virtual void GetDesc(D3D11_BLEND_DESC* desc) = 0;
};
struct ID3D11RasterizerState : ID3D11DeviceChild {
  LUMORA_IID(52);
  virtual void GetDesc(D3D11_RASTERIZER_DESC* desc) = 0;
};
struct ID3D11DepthStencilState : ID3D11DeviceChild {
  LUMORA_IID(53);
  virtual void GetDesc(D3D11_DEPTH_STENCIL_DESC* desc) = 0;
};

// The binding calls each take a first slot and a count, with an array of that many pointers that
// fills slots startSlot to startSlot + count - 1.
struct ID3D11DeviceContext : ID3D11DeviceChild {
  LUMORA_IID(54);
  virtual void VSSetConstantBuffers(UINT startSlot, UINT count, ID3D11Buffer* const* buffers) = 0;
  virtual void PSSetShaderResources(UINT startSlot, UINT count, ID3D11ShaderResourceView* const* views) = 0;
  virtual void PSSetShader(ID3D11PixelShader* shader, ID3D11ClassInstance* const* instances, UINT count) = 0;
  virtual void PSSetSamplers(UINT startSlot, UINT count, ID3D11SamplerState* const* samplers) = 0;
  virtual void VSSetShader(ID3D11VertexShader* shader, ID3D11ClassInstance* const* instances, UINT count) = 0;
  virtual void Draw(UINT vertexCount, UINT startVertexLocation) = 0;
  // A successful Map is to be followed by Unmap of the same resource and subresource. For a 2D
  // texture the subresource is the mip level plus the array slice times MipLevels.
  virtual HRESULT Map(ID3D11Resource* resource, UINT subresource, D3D11_MAP mapType, UINT mapFlags,
                      D3D11_MAPPED_SUBRESOURCE* mapped) = 0;
  virtual void Unmap(ID3D11Resource* resource, UINT subresource) = 0;
  virtual void PSSetConstantBuffers(UINT startSlot, UINT count, ID3D11Buffer* const* buffers) = 0;
  virtual void IASetInputLayout(ID3D11InputLayout* layout) = 0;
  virtual void IASetVertexBuffers(UINT startSlot, UINT count, ID3D11Buffer* const* buffers, const UINT* strides,
                                  const UINT* offsets) = 0;
  virtual void IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY topology) = 0;
  virtual void OMSetRenderTargets(UINT count, ID3D11RenderTargetView* const* views,
                                  ID3D11DepthStencilView* depthStencil) = 0;
  virtual void OMSetBlendState(ID3D11BlendState* state, const FLOAT blendFactor[4], UINT sampleMask) = 0;
  virtual void OMSetDepthStencilState(ID3D11DepthStencilState* state, UINT stencilRef) = 0;
  virtual void RSSetState(ID3D11RasterizerState* state) = 0;
  virtual void RSSetViewports(UINT count, const D3D11_VIEWPORT* viewports) = 0;
  // The destination comes first and the source second.
  virtual void CopyResource(ID3D11Resource* dst, ID3D11Resource* src) = 0;
  // A null box writes the whole subresource. rowPitch is the distance in bytes between rows of
  // data, and depthPitch the distance between slices.
  virtual void UpdateSubresource(ID3D11Resource* dst, UINT subresource, const D3D11_BOX* box, const void* data,
                                 UINT rowPitch, UINT depthPitch) = 0;
  virtual void ClearRenderTargetView(ID3D11RenderTargetView* view, const FLOAT color[4]) = 0;
  // Unbinds everything the context holds, letting go of the references it took when those objects
  // were bound.
  virtual void ClearState() = 0;
  virtual void Flush() = 0;
};

// Every Create method answers with an HRESULT. On success it writes an object carrying one
// reference, which the caller releases.
struct ID3D11Device : IUnknown {
  LUMORA_IID(55);
  virtual HRESULT CreateBuffer(const D3D11_BUFFER_DESC* desc, const D3D11_SUBRESOURCE_DATA* initial,
                               ID3D11Buffer** buffer) = 0;
  virtual HRESULT CreateTexture2D(const D3D11_TEXTURE2D_DESC* desc, const D3D11_SUBRESOURCE_DATA* initial,
                                  ID3D11Texture2D** texture) = 0;
  virtual HRESULT CreateShaderResourceView(ID3D11Resource* resource, const D3D11_SHADER_RESOURCE_VIEW_DESC* desc,
                                           ID3D11ShaderResourceView** view) = 0;
  virtual HRESULT CreateRenderTargetView(ID3D11Resource* resource, const D3D11_RENDER_TARGET_VIEW_DESC* desc,
                                         ID3D11RenderTargetView** view) = 0;
  virtual HRESULT CreateInputLayout(const D3D11_INPUT_ELEMENT_DESC* elements, UINT count, const void* bytecode,
                                    SIZE_T bytecodeLength, ID3D11InputLayout** layout) = 0;
  virtual HRESULT CreateVertexShader(const void* bytecode, SIZE_T length, ID3D11ClassLinkage* linkage,
                                     ID3D11VertexShader** shader) = 0;
  virtual HRESULT CreatePixelShader(const void* bytecode, SIZE_T length, ID3D11ClassLinkage* linkage,
                                    ID3D11PixelShader** shader) = 0;
  virtual HRESULT CreateBlendState(const D3D11_BLEND_DESC* desc, ID3D11BlendState** state) = 0;
  virtual HRESULT CreateDepthStencilState(const D3D11_DEPTH_STENCIL_DESC* desc, ID3D11DepthStencilState** state) = 0;
  virtual HRESULT CreateRasterizerState(const D3D11_RASTERIZER_DESC* desc, ID3D11RasterizerState** state) = 0;
  virtual HRESULT CreateSamplerState(const D3D11_SAMPLER_DESC* desc, ID3D11SamplerState** state) = 0;
  virtual D3D_FEATURE_LEVEL GetFeatureLevel() = 0;
  virtual UINT GetCreationFlags() = 0;
  virtual void GetImmediateContext(ID3D11DeviceContext** context) = 0;
};

// Multithread protection of a device (QueryInterface of the device).
struct ID3D10Multithread : IUnknown {
  LUMORA_IID(56);
  virtual void Enter() = 0;
  virtual void Leave() = 0;
  virtual BOOL SetMultithreadProtected(BOOL protect) = 0;
  virtual BOOL GetMultithreadProtected() = 0;
};

// ---- device creation -----------------------------------------------------------------------
// Exported by "d3d11.dll" (LoadLibraryW + GetProcAddress) and linkable directly.
// Adapter must be null (the default adapter); driver type hardware, warp or unknown.
// Feature levels: the first of the list at or below 11.1 (null list: 11.0).
extern "C" HRESULT D3D11CreateDevice(IDXGIAdapter* adapter, D3D_DRIVER_TYPE driverType, HMODULE software, UINT flags,
                                     const D3D_FEATURE_LEVEL* featureLevels, UINT featureLevelCount, UINT sdkVersion,
                                     ID3D11Device** device, D3D_FEATURE_LEVEL* featureLevel,
                                     ID3D11DeviceContext** immediateContext);
// The same signature as D3D11CreateDevice, used to cast the address that GetProcAddress returns
// for it from "d3d11.dll".
typedef HRESULT (*PFN_D3D11_CREATE_DEVICE)(IDXGIAdapter*, D3D_DRIVER_TYPE, HMODULE, UINT, const D3D_FEATURE_LEVEL*,
                                           UINT, UINT, ID3D11Device**, D3D_FEATURE_LEVEL*, ID3D11DeviceContext**);
