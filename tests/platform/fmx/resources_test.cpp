// Files built into the program as resources come back byte for byte and as pictures.
#include "fmx/forms.h"
#include "fmx/graphics.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Resources, BuiltInFilesComeBackByNameByteForByte) {
  TResourceStream notice("NOTICE");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(notice.Memory()), notice.Size()), "关于 Lumora\n");

  Application->Initialize();
  TResourceStream png("NET_ICON_HOT_15");
  TBitmap bmp;
  bmp.LoadFromData(png.Memory(), png.Size());
  ASSERT_EQ(bmp.Width(), 16);
  ASSERT_EQ(bmp.Height(), 8);
  TBitmapData data;
  ASSERT_TRUE(bmp.Map(TMapAccess::Read, data));
  EXPECT_EQ(data.GetPixel(0, 0), 0xFF00FF00u);
  EXPECT_EQ(data.GetPixel(15, 7), 0xFF0000FFu);
  bmp.Unmap(data);

  EXPECT_THROW(TResourceStream("NET_ICON_HOT_30"), Exception);
}

}  // namespace
