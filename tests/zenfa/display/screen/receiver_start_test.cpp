// Starting reception when the property-list library cannot be loaded: the start raises
// "init plist failed" and leaves no display object. A binary of its own, since a process
// loads the library at most once.
#include "zenfa/airplay/plist.h"
#include "zenfa/display/screen/VideoScreen.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

TEST(ReceiverStart, WithoutThePropertyListLibraryTheStartFailsAndLeavesNoObject) {
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  plist_library_name = "no-such-plist.dll";
  const uint8_t mac[6] = {2, 0, 0, 0, 0, 1};
  std::string message;
  try {
    VideoScreen::Start("Group 3", mac, 1280, 720, {}, {}, "123456");
  } catch (const std::runtime_error& e) {
    message = e.what();
  }
  EXPECT_EQ(message, "init plist failed");
  EXPECT_FALSE(VideoScreen::IsRunning());
  EXPECT_EQ(VideoScreen::Instance(), nullptr);
}
