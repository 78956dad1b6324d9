// DropZone's event handling: highlight, and the path and Shift flag a drop
// delivers. Events are fed straight to handle(); no display is needed
// because nothing is shown.
#include <FL/Fl.H>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/drop_zone.h"

namespace {

// Each Delivery records one call of the drop handler: the items, the Shift flag and the user_data
// pointer. Keeping user_data lets a test check that the zone passes on its own user_data.
struct Delivery {
  DropItems items;
  bool shift;
  void* user_data;
};
// Shared by every test. SetUp empties it, so an empty vector after a paste means the handler was
// never called.
std::vector<Delivery> g_deliveries;

void record_drop(const DropItems& items, bool shift, void* user_data) {
  g_deliveries.push_back({items, shift, user_data});
}

// Sets what FLTK would have stored for an FL_PASTE, then sends it.
int paste(DropZone& zone, const char* text, int state) {
  // The buffer is static, so the pointer stored in Fl::e_text stays valid after this function
  // returns, until the next paste overwrites it. A null text leaves e_text null and e_length 0,
  // which exercises the zone's no-data case.
  static std::string buffer;
  buffer = text ? text : "";
  Fl::e_text = text ? &buffer[0] : nullptr;
  Fl::e_length = text ? int(buffer.size()) : 0;
  Fl::e_state = state;
  return zone.handle(FL_PASTE);
}

class DropZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_deliveries.clear();
    // Every test starts with record_drop as the handler. A test that needs a zone without a
    // handler sets it back to nullptr itself.
    zone.handler = record_drop;
  }
  // A 100×100 zone at the origin: the click test's point (50, 50) falls inside it and x = 500
  // falls outside.
  DropZone zone{0, 0, 100, 100, "zone"};
};

TEST_F(DropZoneTest, HighlightFollowsTheDrag) {
  struct Step {
    int event;
    bool highlighted;
  };
  // A DRAG after a LEAVE lights the zone again without a fresh ENTER, and RELEASE clears the
  // highlight. Each event must return 1, so the zone accepts every step of the drag.
  const Step steps[] = {{FL_DND_ENTER, true}, {FL_DND_DRAG, true}, {FL_DND_LEAVE, false},
                        {FL_DND_DRAG, true},  {FL_DND_RELEASE, false}};
  for (const Step& s : steps) {
    EXPECT_EQ(zone.handle(s.event), 1) << "event " << s.event;
    EXPECT_EQ(zone.color(), s.highlighted ? FL_SELECTION_COLOR : FL_BACKGROUND_COLOR);
    EXPECT_EQ(zone.labelcolor(), s.highlighted ? FL_WHITE : FL_FOREGROUND_COLOR);
  }
}

TEST_F(DropZoneTest, DropRestoresColoursAndDeliversEveryPath) {
  zone.handle(FL_DND_ENTER);
  int marker = 0;
  zone.user_data = &marker;
  EXPECT_EQ(paste(zone, "file:///tmp/a%20b.txt\r\nfile:///tmp/c\n", 0), 1);
  EXPECT_EQ(zone.color(), FL_BACKGROUND_COLOR);
  EXPECT_EQ(zone.labelcolor(), FL_FOREGROUND_COLOR);
  ASSERT_EQ(g_deliveries.size(), 1u);
  EXPECT_EQ(g_deliveries[0].items.paths, (std::vector<std::string>{"/tmp/a b.txt", "/tmp/c"}));
  EXPECT_EQ(g_deliveries[0].items.refused, "");
  EXPECT_FALSE(g_deliveries[0].shift);
  EXPECT_EQ(g_deliveries[0].user_data, &marker);
}

TEST_F(DropZoneTest, ShiftFlagComesFromTheShiftBitOnly) {
  struct ShiftCase {
    int state;
    bool shift;
  };
  // Only the FL_SHIFT bit decides the flag. Ctrl, Alt, Caps Lock and mouse-button bits alongside
  // it change nothing.
  const ShiftCase cases[] = {{FL_SHIFT, true},
                             {FL_SHIFT | FL_CTRL | FL_BUTTON1, true},
                             {FL_CTRL | FL_ALT | FL_CAPS_LOCK, false},
                             {0, false}};
  for (const ShiftCase& c : cases) {
    g_deliveries.clear();
    paste(zone, "/tmp/x", c.state);
    ASSERT_EQ(g_deliveries.size(), 1u);
    EXPECT_EQ(g_deliveries[0].shift, c.shift) << "state " << std::hex << c.state;
  }
}

TEST_F(DropZoneTest, TextReachesTheHandlerAsRefused) {
  // A line that does not name a path goes into refused, and its trailing line feed is removed.
  paste(zone, "Documents\n", 0);
  ASSERT_EQ(g_deliveries.size(), 1u);
  EXPECT_TRUE(g_deliveries[0].items.paths.empty());
  EXPECT_EQ(g_deliveries[0].items.refused, "Documents");
}

TEST_F(DropZoneTest, NothingToDeliverCallsNoHandler) {
  // An empty text, a blank line, a comment-only line and a null text all leave nothing to deliver.
  // The paste is still taken (it returns 1) and the highlight is still cleared.
  const char* texts[] = {"", "\r\n", "# a comment only\r\n", nullptr};
  for (const char* text : texts) {
    zone.handle(FL_DND_ENTER);
    EXPECT_EQ(paste(zone, text, 0), 1);
    EXPECT_EQ(zone.color(), FL_BACKGROUND_COLOR);
  }
  EXPECT_TRUE(g_deliveries.empty());
}

TEST_F(DropZoneTest, ZoneWithoutHandlerStillHighlightsAndTakesTheDrop) {
  zone.handler = nullptr;
  EXPECT_EQ(zone.handle(FL_DND_ENTER), 1);
  EXPECT_EQ(zone.color(), FL_SELECTION_COLOR);
  EXPECT_EQ(paste(zone, "/tmp/x", 0), 1);
  EXPECT_EQ(zone.color(), FL_BACKGROUND_COLOR);
  EXPECT_TRUE(g_deliveries.empty());
}

// Counts the calls of activate_handler. The test that uses it resets it first.
int g_activations = 0;
void record_activation(void*) { ++g_activations; }

// A click (press and release over the zone), or Enter or Space while it has
// the keyboard focus, opens its chooser; other keys and shortcuts (Ctrl+O,
// Escape) are left to the window.
TEST_F(DropZoneTest, ClickEnterAndSpaceActivateOtherKeysPassOn) {
  g_activations = 0;
  zone.activate_handler = record_activation;
  Fl::e_x = 50;
  Fl::e_y = 50;
  // Makes the press a left-button press.
  Fl::e_keysym = FL_Button + FL_LEFT_MOUSE;
  EXPECT_EQ(zone.handle(FL_PUSH), 1);
  EXPECT_EQ(Fl::focus(), &zone) << "a click gives the zone the focus";
  EXPECT_EQ(g_activations, 0) << "the press alone opens nothing";
  EXPECT_EQ(zone.handle(FL_RELEASE), 1);
  EXPECT_EQ(g_activations, 1);
  zone.handle(FL_PUSH);
  // The second press is released outside the zone, so it is not a click and the count stays at 1.
  Fl::e_x = 500;  // released outside: no click
  zone.handle(FL_RELEASE);
  EXPECT_EQ(g_activations, 1);

  struct Key {
    int key;
    int handled;
    int activations;
  };
  // The activation counts are cumulative. Enter, keypad Enter and Space each add one. Escape, 'o'
  // and Tab return 0 and leave the count alone. FL_SHORTCUT returns 0 for every key, so shortcuts
  // reach the window.
  const Key keys[] = {{FL_Enter, 1, 2}, {FL_KP_Enter, 1, 3}, {' ', 1, 4},
                      {FL_Escape, 0, 4}, {'o', 0, 4}, {FL_Tab, 0, 4}};
  for (const Key& k : keys) {
    Fl::e_keysym = k.key;
    EXPECT_EQ(zone.handle(FL_KEYBOARD), k.handled) << "key " << k.key;
    EXPECT_EQ(g_activations, k.activations) << "key " << k.key;
    EXPECT_EQ(zone.handle(FL_SHORTCUT), 0) << "key " << k.key;
  }
  Fl::focus(nullptr);
  // The focus was removed just before, so Enter is no longer the zone's key and the handler is not
  // called.
  Fl::e_keysym = FL_Enter;  // without the focus, Enter is not the zone's
  EXPECT_EQ(zone.handle(FL_KEYBOARD), 0);
  EXPECT_EQ(g_activations, 4);
  EXPECT_TRUE(g_deliveries.empty());
}

}  // namespace
