// One quad drawn by Mesa's processor Vulkan driver (lavapipe) with SPIR-V shaders made from
// HLSL texts by glslang, set up as the renderer sets up Direct3D 11: the unit square as a
// strip of four vertices (position, texture coordinate), a 48-byte constant buffer seen by
// both stages (register b0 at binding 0), textures t0 and t1 at bindings 10 and 11, sampler
// s0 at binding 20 (linear, clamped), source-alpha blending, the viewport turned over so
// that clip-space y points up as in Direct3D, and a target cleared to opaque black.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

// Vulkan's structures are made with their type alone and filled field by field.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wmissing-field-initializers"

namespace lavapipe {

struct Texture {
  VkFormat format;
  int width, height;
  std::vector<std::vector<uint8_t>> slices;  // rows packed tight, one vector a slice
  bool array;                                 // seen as a 2D array (else as a 2D texture)
  int bytesPerTexel;
};

// Owns one Vulkan instance, device, graphics queue and command pool on lavapipe for its whole
// life. Open must return true before Draw is called, and each Draw builds and tears down its own
// objects through a Scope, so draws leave nothing behind on the device.
class Quad {
 public:
  Quad() = default;
  // Copying is deleted because the object holds raw Vulkan handles that the destructor destroys;
  // two copies would destroy the same handles twice.
  Quad(const Quad&) = delete;
  Quad& operator=(const Quad&) = delete;
  // Tears down in reverse order of creation: waits for the device to go idle, then destroys the
  // pool, the device and the instance. Each step is skipped when Open stopped before making that
  // handle, so a failed Open leaves nothing behind.
  ~Quad() {
    if (device_) {
      vkDeviceWaitIdle(device_);
      if (pool_) vkDestroyCommandPool(device_, pool_, nullptr);
      vkDestroyDevice(device_, nullptr);
    }
    if (instance_) vkDestroyInstance(instance_, nullptr);
  }

  // Finds lavapipe; false with the reason when it is not there.
  bool Open(std::string* why) {
    // Asks for version 1.1, with no layers or extensions.
    VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
    app.apiVersion = VK_API_VERSION_1_1;
    VkInstanceCreateInfo ici{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    ici.pApplicationInfo = &app;
    // Every failure below leaves what was already made in the members, for the destructor to
    // release.
    if (vkCreateInstance(&ici, nullptr, &instance_) != VK_SUCCESS) return Fail(why, "no Vulkan instance");
    uint32_t count = 0;
    // The usual two-call query: first the count, then the handles into a vector of that size.
    vkEnumeratePhysicalDevices(instance_, &count, nullptr);
    std::vector<VkPhysicalDevice> devices(count);
    vkEnumeratePhysicalDevices(instance_, &count, devices.data());
    for (VkPhysicalDevice d : devices) {
      VkPhysicalDeviceProperties p;
      vkGetPhysicalDeviceProperties(d, &p);
      // The last device of CPU type in the list is kept; devices of any other type are never used.
      if (p.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU) physical_ = d;
    }
    if (!physical_) return Fail(why, "no processor Vulkan device (lavapipe) among " + std::to_string(count));
    uint32_t families = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(physical_, &families, nullptr);
    std::vector<VkQueueFamilyProperties> props(families);
    vkGetPhysicalDeviceQueueFamilyProperties(physical_, &families, props.data());
    // The first family with graphics support is taken; when none has it, family_ stays 0.
    for (uint32_t i = 0; i < families; ++i)
      if (props[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) {
        family_ = i;
        break;
      }
    // One queue at full priority; priority only has to stay alive until vkCreateDevice returns.
    const float priority = 1.0f;
    VkDeviceQueueCreateInfo qci{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
    qci.queueFamilyIndex = family_;
    qci.queueCount = 1;
    qci.pQueuePriorities = &priority;
    VkDeviceCreateInfo dci{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
    dci.queueCreateInfoCount = 1;
    dci.pQueueCreateInfos = &qci;
    if (vkCreateDevice(physical_, &dci, nullptr, &device_) != VK_SUCCESS) return Fail(why, "no Vulkan device");
    vkGetDeviceQueue(device_, family_, 0, &queue_);
    VkCommandPoolCreateInfo pci{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    // The reset flag lets each command buffer from this pool be reset on its own; Draw allocates
    // one per call and frees it after the submission.
    pci.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    pci.queueFamilyIndex = family_;
    if (vkCreateCommandPool(device_, &pci, nullptr, &pool_) != VK_SUCCESS) return Fail(why, "no command pool");
    return true;
  }

  // Draws the quad into a width x height R8G8B8A8 target; its bytes, R, G, B, A, rows top
  // first (empty on failure, with the reason).
  std::vector<uint8_t> Draw(const std::vector<uint32_t>& vertexCode, const std::vector<uint32_t>& pixelCode,
                            const float (&constants)[12], const std::vector<Texture>& textures, int width, int height,
                            std::string* why) {
    // Declared first so it is destroyed last, after every local that uses its handles; every early
    // return below relies on it to release what was made so far. It waits on device_, so it needs
    // a successful Open.
    Scope s(device_);
    // Converted to VkDeviceSize before multiplying so a large target does not overflow int: 1920 x
    // 1080 gives 8294400 bytes.
    const VkDeviceSize targetBytes = VkDeviceSize(width) * height * 4;

    // Buffers: vertices, constants, the read-back and each texture's upload.
    const float quad[16] = {0, 0, 0, 0, 1, 0, 1, 0, 0, 1, 0, 1, 1, 1, 1, 1};
    // Four vertices of (x, y, u, v), 16 bytes each, at (0,0), (1,0), (0,1), (1,1) with texture
    // coordinates equal to positions, so the strip's triangles 0-1-2 and 1-2-3 cover the unit
    // square.
    Buffer vertices = MakeBuffer(s, sizeof quad, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, quad);
    // sizeof constants is 48 bytes, the whole float[12], because constants is a reference to an
    // array and not a pointer.
    Buffer uniforms = MakeBuffer(s, sizeof constants, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, constants);
    // Given no data, only room for the width x height x 4 bytes that the final copy fills.
    Buffer readBack = MakeBuffer(s, targetBytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT, nullptr);
    // MakeBuffer returns an empty Buffer on any failure, so checking the buffer handle covers both
    // creation and memory failures.
    if (!vertices.buffer || !uniforms.buffer || !readBack.buffer) {
      Fail(why, "buffers");
      return {};
    }

    // The target.
    VkImage target = MakeImage(s, VK_FORMAT_R8G8B8A8_UNORM, width, height, 1,
                               VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT);
    // MakeView returns a null view for a null image, so a failed target is caught by the check
    // made before the pipeline is built.
    VkImageView targetView = MakeView(s, target, VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_VIEW_TYPE_2D, 1);

    // Textures with their uploads.
    struct Upload {
      VkImage image;
      Buffer staging;
      const Texture* texture;
    };
    std::vector<Upload> uploads;
    std::vector<VkImageView> textureViews;
    for (const Texture& t : textures) {
      // All slices are joined in order into one staging buffer, each starting right after the one
      // before; the copy below reads them as consecutive layers.
      std::vector<uint8_t> all;
      for (const auto& slice : t.slices) all.insert(all.end(), slice.begin(), slice.end());
      // Image, staging buffer and texture pointer are kept together so the recording below can
      // copy into and transition each image; the pointer refers into textures, which stays valid
      // for the whole call.
      Upload u{MakeImage(s, t.format, t.width, t.height, uint32_t(t.slices.size()),
                         VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT),
               MakeBuffer(s, all.size(), VK_BUFFER_USAGE_TRANSFER_SRC_BIT, all.data()), &t};
      // The view covers every layer; array picks a 2D-array view, otherwise a plain 2D view.
      textureViews.push_back(MakeView(s, u.image, t.format,
                                      t.array ? VK_IMAGE_VIEW_TYPE_2D_ARRAY : VK_IMAGE_VIEW_TYPE_2D,
                                      uint32_t(t.slices.size())));
      uploads.push_back(u);
    }

    // Linear filtering and clamp-to-edge on all three axes; the images have one mip level, so the
    // mipmap mode and maxLod do not change which level is read.
    VkSamplerCreateInfo sci{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    sci.magFilter = sci.minFilter = VK_FILTER_LINEAR;
    sci.mipmapMode = VK_SAMPLER_MIPMAP_MODE_LINEAR;
    sci.addressModeU = sci.addressModeV = sci.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    sci.maxLod = 1000.0f;
    VkSampler sampler = VK_NULL_HANDLE;
    vkCreateSampler(device_, &sci, nullptr, &sampler);
    // Kept in the Scope so the sampler is destroyed with the draw's other objects.
    s.samplers.push_back(sampler);

    // Descriptors: b0, t0, t1, s0.
    std::vector<VkDescriptorSetLayoutBinding> bindings = {
        {0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, nullptr},
        {20, VK_DESCRIPTOR_TYPE_SAMPLER, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr}};
    // The i-th texture goes to binding 10 + i, so t0 and t1 land on 10 and 11; the uniform buffer
    // is seen by both stages, the sampler and images by the fragment stage only.
    for (size_t i = 0; i < textures.size(); ++i)
      bindings.push_back({uint32_t(10 + i), VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr});
    VkDescriptorSetLayoutCreateInfo lci{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    lci.bindingCount = uint32_t(bindings.size());
    lci.pBindings = bindings.data();
    vkCreateDescriptorSetLayout(device_, &lci, nullptr, &s.setLayout);
    // Room for one set holding one uniform buffer, one sampler and two sampled images, which
    // covers at most two textures.
    const VkDescriptorPoolSize sizes[] = {{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1},
                                          {VK_DESCRIPTOR_TYPE_SAMPLER, 1},
                                          {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 2}};
    VkDescriptorPoolCreateInfo dpci{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    dpci.maxSets = 1;
    dpci.poolSizeCount = 3;
    dpci.pPoolSizes = sizes;
    vkCreateDescriptorPool(device_, &dpci, nullptr, &s.descriptorPool);
    VkDescriptorSetAllocateInfo dsai{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    dsai.descriptorPool = s.descriptorPool;
    dsai.descriptorSetCount = 1;
    dsai.pSetLayouts = &s.setLayout;
    VkDescriptorSet set = VK_NULL_HANDLE;
    // A failure returns empty with the reason; the layout and pool are released by the Scope.
    if (vkAllocateDescriptorSets(device_, &dsai, &set) != VK_SUCCESS) {
      Fail(why, "descriptor set");
      return {};
    }
    VkDescriptorBufferInfo ubo{uniforms.buffer, 0, sizeof constants};
    // A pure sampler descriptor uses only the sampler; its image view and layout are ignored.
    VkDescriptorImageInfo samplerInfo{sampler, VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED};
    std::vector<VkDescriptorImageInfo> imageInfos;
    // The layout named here must be the one the images are in when the draw runs, which the second
    // upload barrier sets.
    for (VkImageView v : textureViews) imageInfos.push_back({VK_NULL_HANDLE, v, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL});
    std::vector<VkWriteDescriptorSet> writes;
    // One write structure is reused: each push_back copies its current fields, and pBufferInfo is
    // cleared before the sampler and image writes so they carry image info only.
    VkWriteDescriptorSet w{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    w.dstSet = set;
    w.descriptorCount = 1;
    w.dstBinding = 0;
    w.descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    w.pBufferInfo = &ubo;
    writes.push_back(w);
    w.pBufferInfo = nullptr;
    w.dstBinding = 20;
    w.descriptorType = VK_DESCRIPTOR_TYPE_SAMPLER;
    w.pImageInfo = &samplerInfo;
    writes.push_back(w);
    for (size_t i = 0; i < imageInfos.size(); ++i) {
      w.dstBinding = uint32_t(10 + i);
      w.descriptorType = VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
      w.pImageInfo = &imageInfos[i];
      writes.push_back(w);
    }
    // All writes are applied at once, so ubo, samplerInfo and imageInfos must stay alive until
    // this call.
    vkUpdateDescriptorSets(device_, uint32_t(writes.size()), writes.data(), 0, nullptr);

    // Render pass, framebuffer, pipeline.
    VkAttachmentDescription colour{};
    colour.format = VK_FORMAT_R8G8B8A8_UNORM;
    colour.samples = VK_SAMPLE_COUNT_1_BIT;
    // Clearing on load from an undefined initial layout discards whatever the image held; the
    // clear value set while recording is opaque black.
    colour.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    colour.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    colour.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    colour.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    colour.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    // Ending the pass in TRANSFER_SRC_OPTIMAL leaves the target in the layout the read-back copy
    // names, with no barrier between them.
    colour.finalLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    VkAttachmentReference ref{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
    VkSubpassDescription sub{};
    sub.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    sub.colorAttachmentCount = 1;
    sub.pColorAttachments = &ref;
    VkRenderPassCreateInfo rpci{VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO};
    rpci.attachmentCount = 1;
    rpci.pAttachments = &colour;
    rpci.subpassCount = 1;
    rpci.pSubpasses = &sub;
    vkCreateRenderPass(device_, &rpci, nullptr, &s.renderPass);
    VkFramebufferCreateInfo fci{VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO};
    fci.renderPass = s.renderPass;
    fci.attachmentCount = 1;
    fci.pAttachments = &targetView;
    fci.width = uint32_t(width);
    fci.height = uint32_t(height);
    fci.layers = 1;
    vkCreateFramebuffer(device_, &fci, nullptr, &s.framebuffer);

    // Empty SPIR-V gives a null module; it and the other handles are checked together next.
    VkShaderModule vs = MakeShader(s, vertexCode), ps = MakeShader(s, pixelCode);
    if (!vs || !ps || !s.renderPass || !s.framebuffer || !target || !targetView) {
      Fail(why, "shader modules, render pass or target");
      return {};
    }
    VkPipelineShaderStageCreateInfo stages[2] = {{VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO},
                                                 {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO}};
    stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
    stages[0].module = vs;
    stages[0].pName = "main";
    stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
    stages[1].module = ps;
    stages[1].pName = "main";
    // One binding with a 16-byte stride: attribute 0 (position) at byte 0 and attribute 1 (texture
    // coordinate) at byte 8, each two 32-bit floats, matching the layout of quad.
    VkVertexInputBindingDescription vib{0, 16, VK_VERTEX_INPUT_RATE_VERTEX};
    VkVertexInputAttributeDescription via[2] = {{0, 0, VK_FORMAT_R32G32_SFLOAT, 0}, {1, 0, VK_FORMAT_R32G32_SFLOAT, 8}};
    VkPipelineVertexInputStateCreateInfo vi{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
    vi.vertexBindingDescriptionCount = 1;
    vi.pVertexBindingDescriptions = &vib;
    vi.vertexAttributeDescriptionCount = 2;
    vi.pVertexAttributeDescriptions = via;
    VkPipelineInputAssemblyStateCreateInfo ia{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
    // Four vertices in a strip make two triangles sharing the diagonal from vertex 1 to vertex 2.
    ia.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP;
    // Direct3D's clip space has y up: the viewport runs from the bottom row upwards.
    VkViewport viewport{0, float(height), float(width), -float(height), 0, 1};
    VkRect2D scissor{{0, 0}, {uint32_t(width), uint32_t(height)}};
    // The viewport's origin at y = height with height -height maps clip y to row height - height x
    // (y + 1) / 2: with height 4, y = 1 lands on row 0 and y = -1 on row 4. The scissor covers the
    // whole target.
    VkPipelineViewportStateCreateInfo vp{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
    vp.viewportCount = 1;
    vp.pViewports = &viewport;
    vp.scissorCount = 1;
    vp.pScissors = &scissor;
    VkPipelineRasterizationStateCreateInfo rs{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
    rs.polygonMode = VK_POLYGON_MODE_FILL;
    // Culling is off, so triangles draw whichever way they wind, including after the flipped
    // viewport reverses their apparent winding.
    rs.cullMode = VK_CULL_MODE_NONE;
    rs.lineWidth = 1.0f;
    VkPipelineMultisampleStateCreateInfo ms{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
    ms.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    VkPipelineColorBlendAttachmentState blend{};
    // Colour = source x source alpha + destination x (1 - source alpha); alpha = source alpha +
    // destination alpha x (1 - source alpha). Over the opaque black clear, a source of (1, 0, 0,
    // 0.5) gives (0.5, 0, 0, 1), so the result stays opaque.
    blend.blendEnable = VK_TRUE;
    blend.srcColorBlendFactor = VK_BLEND_FACTOR_SRC_ALPHA;
    blend.dstColorBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    blend.colorBlendOp = VK_BLEND_OP_ADD;
    blend.srcAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
    blend.dstAlphaBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    blend.alphaBlendOp = VK_BLEND_OP_ADD;
    // All four channels, R, G, B and A, are written.
    blend.colorWriteMask = 0xF;
    VkPipelineColorBlendStateCreateInfo cb{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
    cb.attachmentCount = 1;
    cb.pAttachments = &blend;
    VkPipelineLayoutCreateInfo plci{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    plci.setLayoutCount = 1;
    plci.pSetLayouts = &s.setLayout;
    // The layout holds the single descriptor set and no push constants.
    vkCreatePipelineLayout(device_, &plci, nullptr, &s.pipelineLayout);
    VkGraphicsPipelineCreateInfo gpci{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
    gpci.stageCount = 2;
    gpci.pStages = stages;
    gpci.pVertexInputState = &vi;
    gpci.pInputAssemblyState = &ia;
    gpci.pViewportState = &vp;
    gpci.pRasterizationState = &rs;
    gpci.pMultisampleState = &ms;
    gpci.pColorBlendState = &cb;
    gpci.layout = s.pipelineLayout;
    gpci.renderPass = s.renderPass;
    // No state is dynamic, so the viewport and scissor above are fixed in the pipeline; a failure
    // returns empty with the reason.
    if (vkCreateGraphicsPipelines(device_, VK_NULL_HANDLE, 1, &gpci, nullptr, &s.pipeline) != VK_SUCCESS) {
      Fail(why, "graphics pipeline");
      return {};
    }

    // Record: uploads, the draw, the read-back.
    VkCommandBufferAllocateInfo cbai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    cbai.commandPool = pool_;
    cbai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    cbai.commandBufferCount = 1;
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    vkAllocateCommandBuffers(device_, &cbai, &cmd);
    VkCommandBufferBeginInfo cbbi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    cbbi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(cmd, &cbbi);
    // Each texture goes from undefined to transfer-destination before its copy, then to
    // shader-read for the fragment stage after it. These barriers come before the render pass
    // begins; inside it a barrier would need a subpass self-dependency, which the pass does not
    // declare.
    for (const Upload& u : uploads) {
      const uint32_t layers = uint32_t(u.texture->slices.size());
      Barrier(cmd, u.image, layers, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0,
              VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
      VkBufferImageCopy region{};
      // bufferRowLength and bufferImageHeight stay 0, so the staging bytes are read as tightly
      // packed rows and layers, width x height texels per layer, one layer after another.
      region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, layers};
      region.imageExtent = {uint32_t(u.texture->width), uint32_t(u.texture->height), 1};
      vkCmdCopyBufferToImage(cmd, u.staging.buffer, u.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
      Barrier(cmd, u.image, layers, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
              VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
              VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);
    }
    VkClearValue clear{};
    // Clear colour (0, 0, 0, 1): opaque black.
    clear.color.float32[3] = 1.0f;
    VkRenderPassBeginInfo rpbi{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
    rpbi.renderPass = s.renderPass;
    rpbi.framebuffer = s.framebuffer;
    // The render area is the whole target, the same rectangle as the scissor.
    rpbi.renderArea = scissor;
    rpbi.clearValueCount = 1;
    rpbi.pClearValues = &clear;
    vkCmdBeginRenderPass(cmd, &rpbi, VK_SUBPASS_CONTENTS_INLINE);
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, s.pipeline);
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, s.pipelineLayout, 0, 1, &set, 0, nullptr);
    const VkDeviceSize offset = 0;
    vkCmdBindVertexBuffers(cmd, 0, 1, &vertices.buffer, &offset);
    // Four vertices, one instance, starting at vertex 0.
    vkCmdDraw(cmd, 4, 1, 0, 0);
    vkCmdEndRenderPass(cmd);
    // Copies the single layer into readBack with rows packed tight, so the result begins with the
    // target's first row, which the flipped viewport makes the top of the picture.
    VkBufferImageCopy back{};
    back.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    back.imageExtent = {uint32_t(width), uint32_t(height), 1};
    vkCmdCopyImageToBuffer(cmd, target, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readBack.buffer, 1, &back);
    vkEndCommandBuffer(cmd);
    VkSubmitInfo si{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    si.commandBufferCount = 1;
    si.pCommandBuffers = &cmd;
    // The wait runs only when the submit succeeded; waiting for the queue to go idle means the
    // read-back bytes are complete before they are mapped.
    const bool ran = vkQueueSubmit(queue_, 1, &si, VK_NULL_HANDLE) == VK_SUCCESS && vkQueueWaitIdle(queue_) == VK_SUCCESS;
    // The command buffer is freed on both paths, before the result is checked.
    vkFreeCommandBuffers(device_, pool_, 1, &cmd);
    if (!ran) {
      Fail(why, "submit");
      return {};
    }
    std::vector<uint8_t> out(targetBytes);
    void* mapped = nullptr;
    // The memory is host-coherent, so after the wait the bytes can be read without an invalidate.
    vkMapMemory(device_, readBack.memory, 0, targetBytes, 0, &mapped);
    std::memcpy(out.data(), mapped, out.size());
    vkUnmapMemory(device_, readBack.memory);
    return out;
  }

 private:
  // Handles only; destroying them is the Scope's job, so a Buffer can be copied as a plain value.
  struct Buffer {
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
  };
  // What one draw made, destroyed with it.
  struct Scope {
    // Takes the device only; every handle below starts null or empty and is filled in as Draw
    // creates it.
    explicit Scope(VkDevice d) : device(d) {}
    // Waits for the device first so nothing is still in use, then destroys objects before what
    // they depend on: the pipeline before its layout, views before images, and buffers and images
    // before the memory bound to them.
    ~Scope() {
      vkDeviceWaitIdle(device);
      if (pipeline) vkDestroyPipeline(device, pipeline, nullptr);
      if (pipelineLayout) vkDestroyPipelineLayout(device, pipelineLayout, nullptr);
      if (framebuffer) vkDestroyFramebuffer(device, framebuffer, nullptr);
      if (renderPass) vkDestroyRenderPass(device, renderPass, nullptr);
      if (descriptorPool) vkDestroyDescriptorPool(device, descriptorPool, nullptr);
      if (setLayout) vkDestroyDescriptorSetLayout(device, setLayout, nullptr);
      for (VkShaderModule m : shaders) vkDestroyShaderModule(device, m, nullptr);
      for (VkSampler x : samplers) vkDestroySampler(device, x, nullptr);
      for (VkImageView v : views) vkDestroyImageView(device, v, nullptr);
      for (VkImage i : images) vkDestroyImage(device, i, nullptr);
      for (VkBuffer b : buffers) vkDestroyBuffer(device, b, nullptr);
      for (VkDeviceMemory m : memories) vkFreeMemory(device, m, nullptr);
    }
    VkDevice device;
    VkPipeline pipeline = VK_NULL_HANDLE;
    VkPipelineLayout pipelineLayout = VK_NULL_HANDLE;
    VkFramebuffer framebuffer = VK_NULL_HANDLE;
    VkRenderPass renderPass = VK_NULL_HANDLE;
    VkDescriptorPool descriptorPool = VK_NULL_HANDLE;
    VkDescriptorSetLayout setLayout = VK_NULL_HANDLE;
    std::vector<VkShaderModule> shaders;
    std::vector<VkSampler> samplers;
    std::vector<VkImageView> views;
    std::vector<VkImage> images;
    std::vector<VkBuffer> buffers;
    std::vector<VkDeviceMemory> memories;
  };

  // Records the reason when a string was given and returns false, so Open can return the call
  // directly and Draw can ignore the result.
  static bool Fail(std::string* why, const std::string& what) {
    if (why) *why = what;
    return false;
  }

  // Picks the lowest memory type index that bits allows and whose flags include all of wanted:
  // with bits 0b0110, type 0 is skipped and type 1 is taken if it has the flags. Returns 0 when
  // none match.
  uint32_t MemoryType(uint32_t bits, VkMemoryPropertyFlags wanted) const {
    VkPhysicalDeviceMemoryProperties mp;
    vkGetPhysicalDeviceMemoryProperties(physical_, &mp);
    for (uint32_t i = 0; i < mp.memoryTypeCount; ++i)
      if ((bits & (1u << i)) && (mp.memoryTypes[i].propertyFlags & wanted) == wanted) return i;
    return 0;
  }

  // Only successful allocations enter the Scope; a failure returns a null handle.
  VkDeviceMemory Allocate(Scope& s, const VkMemoryRequirements& req, VkMemoryPropertyFlags wanted) {
    VkMemoryAllocateInfo mai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    mai.allocationSize = req.size;
    mai.memoryTypeIndex = MemoryType(req.memoryTypeBits, wanted);
    VkDeviceMemory memory = VK_NULL_HANDLE;
    if (vkAllocateMemory(device_, &mai, nullptr, &memory) == VK_SUCCESS) s.memories.push_back(memory);
    return memory;
  }

  // A host-visible buffer, filled with `data` when given.
  Buffer MakeBuffer(Scope& s, VkDeviceSize size, VkBufferUsageFlags usage, const void* data) {
    Buffer b;
    VkBufferCreateInfo bci{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    bci.size = size;
    bci.usage = usage;
    // On any failure an empty Buffer comes back; whatever was already made is in the Scope and is
    // destroyed there.
    if (vkCreateBuffer(device_, &bci, nullptr, &b.buffer) != VK_SUCCESS) return {};
    s.buffers.push_back(b.buffer);
    VkMemoryRequirements req;
    vkGetBufferMemoryRequirements(device_, b.buffer, &req);
    // Host-visible and coherent memory, so mapping and a memcpy are enough for the device to see
    // the data, with no flush.
    b.memory = Allocate(s, req, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    if (!b.memory || vkBindBufferMemory(device_, b.buffer, b.memory, 0) != VK_SUCCESS) return {};
    // With data null the buffer is left unfilled, as for the read-back.
    if (data) {
      void* mapped = nullptr;
      vkMapMemory(device_, b.memory, 0, size, 0, &mapped);
      std::memcpy(mapped, data, size_t(size));
      vkUnmapMemory(device_, b.memory);
    }
    return b;
  }

  // Optimal tiling in device-local memory, one mip level and the given number of array layers; the
  // host reaches it only through buffer copies.
  VkImage MakeImage(Scope& s, VkFormat format, int width, int height, uint32_t layers, VkImageUsageFlags usage) {
    VkImageCreateInfo ici{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    ici.imageType = VK_IMAGE_TYPE_2D;
    ici.format = format;
    ici.extent = {uint32_t(width), uint32_t(height), 1};
    ici.mipLevels = 1;
    ici.arrayLayers = layers;
    ici.samples = VK_SAMPLE_COUNT_1_BIT;
    ici.tiling = VK_IMAGE_TILING_OPTIMAL;
    ici.usage = usage;
    ici.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    VkImage image = VK_NULL_HANDLE;
    if (vkCreateImage(device_, &ici, nullptr, &image) != VK_SUCCESS) return VK_NULL_HANDLE;
    s.images.push_back(image);
    VkMemoryRequirements req;
    vkGetImageMemoryRequirements(device_, image, &req);
    VkDeviceMemory memory = Allocate(s, req, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    // A failed allocation or bind returns null; the created image stays in the Scope and is
    // destroyed with it.
    if (!memory || vkBindImageMemory(device_, image, memory, 0) != VK_SUCCESS) return VK_NULL_HANDLE;
    return image;
  }

  VkImageView MakeView(Scope& s, VkImage image, VkFormat format, VkImageViewType type, uint32_t layers) {
    if (!image) return VK_NULL_HANDLE;
    VkImageViewCreateInfo vci{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    vci.image = image;
    vci.viewType = type;
    vci.format = format;
    // Mip level 0 only, and layers array layers starting at 0.
    vci.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, layers};
    VkImageView view = VK_NULL_HANDLE;
    if (vkCreateImageView(device_, &vci, nullptr, &view) != VK_SUCCESS) return VK_NULL_HANDLE;
    s.views.push_back(view);
    return view;
  }

  VkShaderModule MakeShader(Scope& s, const std::vector<uint32_t>& code) {
    if (code.empty()) return VK_NULL_HANDLE;
    VkShaderModuleCreateInfo smci{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    // codeSize is in bytes: 4 per SPIR-V word.
    smci.codeSize = code.size() * 4;
    smci.pCode = code.data();
    VkShaderModule m = VK_NULL_HANDLE;
    if (vkCreateShaderModule(device_, &smci, nullptr, &m) != VK_SUCCESS) return VK_NULL_HANDLE;
    s.shaders.push_back(m);
    return m;
  }

  // Records one image barrier over mip 0 and layers 0 to layers - 1, with no queue-family
  // transfer; the stage and access masks make the earlier work finish before the later work reads
  // or writes.
  static void Barrier(VkCommandBuffer cmd, VkImage image, uint32_t layers, VkImageLayout from, VkImageLayout to,
                      VkAccessFlags srcAccess, VkAccessFlags dstAccess, VkPipelineStageFlags srcStage,
                      VkPipelineStageFlags dstStage) {
    VkImageMemoryBarrier b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    b.oldLayout = from;
    b.newLayout = to;
    b.srcAccessMask = srcAccess;
    b.dstAccessMask = dstAccess;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = image;
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, layers};
    vkCmdPipelineBarrier(cmd, srcStage, dstStage, 0, 0, nullptr, 0, nullptr, 1, &b);
  }

  // Filled by Open; the destructor releases the instance, device and pool, while physical_ and
  // queue_ belong to the instance and device and are not destroyed on their own.
  VkInstance instance_ = VK_NULL_HANDLE;
  VkPhysicalDevice physical_ = VK_NULL_HANDLE;
  VkDevice device_ = VK_NULL_HANDLE;
  VkQueue queue_ = VK_NULL_HANDLE;
  VkCommandPool pool_ = VK_NULL_HANDLE;
  // Index of the queue family used for both the queue and the command pool.
  uint32_t family_ = 0;
};

}  // namespace lavapipe

#pragma clang diagnostic pop
