// The records the firmware reads from the image, byte for byte and at their
// size: the two menus', the switcher task's descriptor and the idle-switch
// window's methods; and the header rectangle rule.
#include <cstring>

#include "tests/fixture.h"

namespace korvi::test {
namespace {

// Compares the static menu records of the image with a table of expected fields, and runs the
// routines that go with them. The table from records() is walked field by field, and then every
// byte that no field claimed is reported. The other two tests call the header rectangle routine
// for three screen sizes and the global hooks with two argument pairs. All of them need an
// installed image, so a reboot has to be followed by another install.
class MenuRecords : public PhoneTest {
 protected:
  void SetUp() override {
    PhoneTest::SetUp();
    ASSERT_TRUE(install());
  }
};

// One field of a record: a number, the address of an image symbol, or the
// address of an 8-bit text inside the image.
struct Field {
  // Number is compared as it stands and Symbol with what sym() gives for the name, while Text is
  // an address that has to be followed to compare the characters.
  enum Kind { Number, Symbol, Text } kind;
  uint32_t offset;
  uint32_t width;  // 2 or 4 bytes
  uint32_t number = 0;
  const char* name = nullptr;  // symbol or text
};
Field num(uint32_t offset, uint32_t value, uint32_t width = 4) { return {Field::Number, offset, width, value}; }
Field symbol(uint32_t offset, const char* name) { return {Field::Symbol, offset, 4, 0, name}; }
Field text(uint32_t offset, const char* value) { return {Field::Text, offset, 4, 0, value}; }

struct Record {
  const char* name;
  uint32_t size;
  uint32_t from;  // bytes before this are not compared (header rectangles)
  std::vector<Field> fields;
};

std::vector<Record> records() {
  auto menu = [](const char* name, const char* onkey, const char* ghook, const char* table, const char* items) {
    return Record{name,
                  44,
                  0,
                  {num(0, 8), symbol(4, onkey), symbol(8, ghook), num(12, 0), symbol(16, "menusoftkeys"),
                   symbol(20, table), num(24, 0x10), symbol(28, items), num(32, 0), num(36, 0), num(40, 0)}};
  };
  auto keys = [](const char* name, const char* left, const char* right) {
    return Record{name,
                  24,
                  0,
                  {num(0, 0x18, 2), num(2, 0, 2), text(4, left), num(8, 0x01, 2), num(10, 0, 2), text(12, right),
                   num(16, 0x3D, 2), num(18, 0, 2), num(20, 0x7FFFC0FB)}};
  };
  return {
      menu("bm_menu", "bm_menu_onkey", "bm_menu_ghook", "menu_skt", "bm_menu_iconhndl"),
      menu("mm_menu", "mm_menu_onkey", "mm_menu_ghook", "mm_menu_skt", "mm_menu_iconhndl"),
      {"bm_menuhdr", 20, 8, {num(8, 0), text(12, "Bookmarks..."), num(16, 0x7FFFFFFF)}},
      {"mm_menuhdr", 20, 8, {num(8, 0), symbol(12, "mmenu_hdr_txt"), num(16, 0x7FFFFFFF)}},
      {"menu_skt", 8, 0, {symbol(0, "menu_sk"), num(4, 0)}},
      {"mm_menu_skt", 8, 0, {symbol(0, "mm_menu_sk"), num(4, 0)}},
      keys("menu_sk", "Config", "Close"),
      keys("mm_menu_sk", "Idle", "Back"),
      {"menusoftkeys", 12, 0, {num(0, 0), num(4, 1), num(8, 2)}},
      {"maincsm",
       40,
       0,
       {symbol(0, "maincsm_onmessage"), symbol(4, "maincsm_oncreate"), num(8, 0), num(12, 0), num(16, 0), num(20, 0),
        symbol(24, "maincsm_onclose"), num(28, 44), num(32, 1), symbol(36, "minus11")}},
      {"minus11", 4, 0, {num(0, 0xFFFFFFF5)}},
      {"gui_methods",
       44,
       0,
       {symbol(0, "method0"), symbol(4, "method1"), symbol(8, "method2"), symbol(12, "method3"), symbol(16, "method4"),
        symbol(20, "method5"), num(24, 0), symbol(28, "method7"), symbol(32, "method8"), symbol(36, "method9"),
        num(40, 0)}},
      // The colour both of the dim overlay's colour arguments point to.
      {"(anonymous namespace)::dim_colour", 4, 0, {num(0, 0x32000000)}},
  };
}

TEST_P(MenuRecords, RecordsHoldExactlyTheirFields) {
  for (const Record& r : records()) {
    SCOPED_TRACE(r.name);
    // As the image's symbol table has it: the object, statics included.
    const ImageObject* object = nullptr;
    for (const ImageObject& o : phone->cpu().objects())
      if (o.name == r.name) object = &o;
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->size, r.size);
    const uint8_t* bytes = at<uint8_t>(object->start);
    std::vector<bool> covered(r.size, false);
    for (const Field& f : r.fields) {
      SCOPED_TRACE("byte " + std::to_string(f.offset));
      uint32_t word = 0;
      std::memcpy(&word, bytes + f.offset, f.width);
      for (uint32_t i = 0; i < f.width; ++i) covered[f.offset + i] = true;
      switch (f.kind) {
        case Field::Number: EXPECT_EQ(word, f.number); break;
        case Field::Symbol: EXPECT_EQ(word, sym(f.name)) << f.name; break;
        case Field::Text:
          // An address inside the image, not a resource id, holding the text.
          ASSERT_TRUE(phone->in_image(word)) << std::hex << word;
          EXPECT_STREQ(at<char>(word), f.name);
          break;
      }
    }
    for (uint32_t i = r.from; i < r.size; ++i) EXPECT_TRUE(covered[i]) << "byte " << i << " is not checked";
  }
}

TEST_P(MenuRecords, HeaderRectangleFollowsTheScreen) {
  struct Screen {
    int width, height, header;
  } screens[] = {{132, 176, 18}, {240, 320, 30}, {176, 220, 0}};
  for (const Screen& s : screens) {
    SCOPED_TRACE(std::to_string(s.width) + "x" + std::to_string(s.height) + ", header " + std::to_string(s.header));
    PhoneOptions o = default_options();
    o.screen_width = s.width;
    o.screen_height = s.height;
    o.header_height = s.header;
    // SetUp installed into the phone as it was before this reboot, so install() has to run again
    // for each screen.
    reboot(o);
    ASSERT_TRUE(install());
    for (const char* header : {"bm_menuhdr", "mm_menuhdr"}) {
      // All four corners start at -5, which the rule gives for none of these screens, so a
      // coordinate the routine skipped would show.
      Rect* rect = var<Rect>(header);
      *rect = Rect{-5, -5, -5, -5};
      call("set_header_rect", sym(header));
      // A 132x176 screen with header 18 gives 0, 24, 131, 42. A header of 0 gives y2 = 24, equal
      // to y1.
      EXPECT_EQ(rect->x1, 0);
      EXPECT_EQ(rect->y1, 24);
      EXPECT_EQ(rect->x2, s.width - 1);
      EXPECT_EQ(rect->y2, s.header + 24);
      // The rest of the header is left alone.
      EXPECT_EQ(var<HeaderDescriptor>(header)->word16, 0x7FFFFFFFu);
    }
  }
}

TEST_P(MenuRecords, GlobalHooksDoNothing) {
  // The length is passed because the record holds zero bytes, where a plain C string would stop.
  std::string before(var<char>("bm_menu"), 44);
  phone->trace().clear();
  for (const char* hook : {"bm_menu_ghook", "mm_menu_ghook"}) {
    call(hook, 0u, 0u);
    call(hook, 0xDEADBEEFu, 0x193u);
  }
  EXPECT_TRUE(phone->trace().empty());
  EXPECT_EQ(std::string(var<char>("bm_menu"), 44), before);
}

KORVI_BOTH_IMAGES(MenuRecords);

}  // namespace
}  // namespace korvi::test
