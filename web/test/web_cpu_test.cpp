// The web CPU: how the phone loads and calls the image linked into the
// module. Built by the web preset only and run under Node.js.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "phone/editor.h"
#include "phone/keypad.h"
#include "phone/phone.h"
#include "phone/web_image.h"
#include "scenario/script.h"

// The linker defines a __start_ and a __stop_ symbol for a section whose name is a C identifier,
// here korvi_image. Only their addresses mean anything: they mark where the image's data begins
// and ends.
extern "C" char __start_korvi_image[], __stop_korvi_image[];
// The last test calls these two entry points directly, playing the part of image code that is
// still running.
extern "C" uint32_t korvi_web_service(uint32_t number, const uint32_t* args, uint32_t count);
extern "C" uint32_t korvi_web_hand_over(uint32_t routine, const uint32_t* args, uint32_t count);

namespace korvi {
namespace {

// Searches the function table by content: name is a std::string, so == compares characters and not
// pointers. A name that is not listed gives nullptr, which a caller must rule out before using the
// entry.
const WebImageFunction* image_function(const std::string& name) {
  for (unsigned i = 0; i < kWebImageFunctionCount; ++i)
    if (name == kWebImageFunctions[i].name) return &kWebImageFunctions[i];
  return nullptr;
}

// The block is the half-open range from block_begin() up to, but not including, block_end(), so
// the difference of the two is its size in bytes.
uint32_t block_begin() { return addr_of(__start_korvi_image); }
uint32_t block_end() { return addr_of(__stop_korvi_image); }

class WebCpuTest : public testing::Test {
 protected:
  void SetUp() override { boot(); }
  void TearDown() override {
    // The phone goes before its directory, so that nothing it does while being destroyed meets a
    // root that is already removed.
    phone.reset();
    std::filesystem::remove_all(root_);
  }
  void boot() {
    // Destroys the old phone before the new one is built. The assignment below would alone do it
    // the other way round, and two phones would exist for a moment over the one image block of the
    // module.
    phone.reset();
    // The directory is made on the first boot only. A later boot in the same test gets the same
    // root, with the files the earlier phone left there.
    if (root_.empty()) root_ = make_temp_dir("korvi-web-test");
    PhoneOptions o;
    o.root = root_;
    o.kind = ImageKind::Web;
    phone = std::make_unique<Phone>(o);
  }
  // Hands over the faults and clears them, so each check sees only those recorded since the
  // previous call. A second call in a row gives an empty list.
  std::vector<std::string> faults() {
    std::vector<std::string> f = phone->faults();
    phone->clear_faults();
    return f;
  }
  // Calls an address as the firmware calls a handler.
  template <class... A>
  uint32_t invoke(uint32_t addr, A... args) {
    // top_level runs the lambda, and the result comes out through r, which is captured by
    // reference.
    uint32_t r = 0;
    phone->top_level([&] { r = phone->invoke(addr, args...); });
    return r;
  }

  std::unique_ptr<Phone> phone;

 private:
  std::string root_;
};

TEST_F(WebCpuTest, LoadsTheLinkedImageAsOneBlockAboveTheArena) {
  LoadedImage image;
  std::string error;
  // The web CPU refuses a file path. The refusal gives a message and leaves image as it was, with
  // begin still 0.
  EXPECT_FALSE(phone->cpu().load("build/host/image/korvi.so", &image, &error));
  EXPECT_NE(error.find("only the image linked into it"), std::string::npos) << error;
  EXPECT_EQ(image.begin, 0u);

  ASSERT_TRUE(phone->install(kWebImageName));
  EXPECT_TRUE(faults().empty());
  EXPECT_TRUE(phone->image_loaded());
  EXPECT_EQ(phone->image().begin, block_begin());
  EXPECT_EQ(phone->image().size, block_end() - block_begin());
  EXPECT_EQ(addr_of(phone->arena().base()), kArenaBase);
  EXPECT_GE(phone->image().begin, kArenaBase + kArenaSize);
  // csm_text alone is 32 KiB; the whole image's data is that and a few KiB.
  EXPECT_GT(phone->image().size, 32768u);
  EXPECT_LT(phone->image().size, 65536u);
}

TEST_F(WebCpuTest, SymbolsAreTheImagesFunctionsAndObjects) {
  EXPECT_EQ(phone->cpu().symbol("main"), 0u);  // nothing before a load
  ASSERT_TRUE(phone->install(kWebImageName));
  struct Case {
    const char* name;
    unsigned params;
  } functions[] = {{"main", 0}, {"my_keyhook", 2}, {"mm_menu_onkey", 2}, {"method7", 2}, {"maincsm_onclose", 1}};
  for (const Case& c : functions) {
    const WebImageFunction* f = image_function(c.name);
    ASSERT_NE(f, nullptr) << c.name;
    EXPECT_EQ(phone->symbol(c.name), addr_of(f->code)) << c.name;
    EXPECT_EQ(f->params, c.params) << c.name;
    EXPECT_NE(f->call, nullptr) << c.name;
    // In WebAssembly a function's address is an index into the function table and not a place in
    // memory, so in_image must not take it for image data.
    EXPECT_FALSE(phone->in_image(phone->symbol(c.name))) << c.name << ": code is not in the data block";
  }
  EXPECT_EQ(image_function("korvi_image_main"), nullptr);  // listed under the loader's name only
  // Every object of the table lies inside the block.
  ASSERT_GT(kWebImageObjectCount, 0u);
  for (unsigned i = 0; i < kWebImageObjectCount; ++i) {
    const WebImageObject& o = kWebImageObjects[i];
    EXPECT_TRUE(phone->in_image(addr_of(o.address))) << o.name;
    // Less or equal, because the last object may end exactly where the block ends.
    EXPECT_LE(addr_of(o.address) + o.size, block_end()) << o.name;
    EXPECT_EQ(phone->symbol(o.name), addr_of(o.address)) << o.name;
  }
  EXPECT_EQ(phone->symbol("ELF_BEGIN_is_no_symbol"), 0u);
  // Asking the phone for an unknown name gives 0 and also records a fault, which has to be
  // collected here.
  EXPECT_EQ(faults(), std::vector<std::string>{"the image has no symbol ELF_BEGIN_is_no_symbol"});
}

TEST_F(WebCpuTest, EveryLoadStartsFromTheLinkedData) {
  // A run leaves its marks in the image's data: main's, a reconfiguration's
  // and some written here.
  ASSERT_TRUE(phone->install(kWebImageName));
  std::string why;
  ASSERT_TRUE(configure_item(*phone, "Red button mode", "Classic", &why)) << why;
  phone->settle();
  std::strcpy(at<char>(phone->symbol("csmlist_fname")), "0:\\other.txt");
  *at<int32_t>(phone->symbol("mode")) = 7;
  // Ten bytes are the nine characters of the text and its terminating zero.
  std::memcpy(at<char>(phone->symbol("csm_text")), "left over", 10);
  EXPECT_NE(*at<uint32_t>(phone->symbol("under_idle")), 0u);
  EXPECT_EQ(*at<int32_t>(phone->symbol("RED_BUT_MODE")), 1);
  EXPECT_STRNE(at<char>(phone->symbol("successed_config_filename")), "");
  *at<int32_t>(phone->symbol("mode")) = 0;
  phone->shutdown();
  ASSERT_TRUE(faults().empty());

  // The next load has the values the image was linked with.
  boot();
  LoadedImage image;
  std::string error;
  // Loads through the CPU and not through install, which would run main and change the data before
  // it is read: under_idle was nonzero after the install above and must be 0 here.
  ASSERT_TRUE(phone->cpu().load(kWebImageName, &image, &error)) << error;
  auto word = [&](const char* name) { return *at<int32_t>(phone->cpu().symbol(name)); };
  auto text = [&](const char* name) { return std::string(at<char>(phone->cpu().symbol(name))); };
  EXPECT_EQ(word("mode"), 0);
  EXPECT_EQ(word("under_idle"), 0);
  EXPECT_EQ(word("RED_BUT_MODE"), 0);
  EXPECT_EQ(text("csm_text"), "");
  EXPECT_EQ(text("successed_config_filename"), "");
  EXPECT_EQ(text("csmlist_fname"), "4:\\ZBin\\etc\\CSMlist.txt");
  // This image was loaded on the CPU directly, so it is unloaded the same way.
  phone->cpu().unload();
}

TEST_F(WebCpuTest, RunsAreTheSameServiceCallByServiceCall) {
  std::vector<tool::Command> commands;
  tool::ScriptError bad;
  ASSERT_TRUE(tool::parse_script(tool::demo_script(), &commands, &bad)) << bad.message;
  auto run = [&] {
    std::vector<std::string> lines;
    tool::RunOptions o;
    // Each run gets a new root, so files written by the first cannot change the trace of the
    // second.
    o.root = make_temp_dir("korvi-web-run");
    o.kind = ImageKind::Web;
    o.image = kWebImageName;
    o.trace = [&](const std::string& line) { lines.push_back(line); };
    std::ostringstream errors;
    phone.reset();
    EXPECT_EQ(tool::run_scenario(commands, "demo", o, errors), 0) << errors.str();
    std::filesystem::remove_all(o.root);
    return lines;
  };
  std::vector<std::string> first = run();
  std::vector<std::string> second = run();
  // Guards the comparison below: two runs that traced nothing would be equal too.
  ASSERT_GT(first.size(), 1000u);
  EXPECT_EQ(first, second);
  // The arena's addresses show in the trace: fw_malloc gives blocks of it.
  bool arena_block = false;
  // rfind with position 0 finds the text only at the start of the line, so this is a prefix test.
  // A line passes if it begins with the fw_malloc call and has a result starting with 0x10.
  for (const std::string& l : first) arena_block |= l.rfind("svc 0x0014 fw_malloc(", 0) == 0 && l.find(") = 0x10") != std::string::npos;
  EXPECT_TRUE(arena_block);
  boot();
}

TEST_F(WebCpuTest, CallsOnlyTheImagesFunctionsAndFirmwareRoutines) {
  const WebImageFunction* hook = image_function("my_keyhook");
  ASSERT_NE(hook, nullptr);
  // The address is valid even before a load, since the function is linked into the module. The
  // call must still be refused.
  invoke(addr_of(hook->code), kKeyEnter, kKeyDown);
  EXPECT_EQ(faults(), std::vector<std::string>{"call of the image's my_keyhook while no image is loaded"});

  ASSERT_TRUE(phone->install(kWebImageName));
  ASSERT_TRUE(faults().empty());
  uint32_t ran = 0;
  // The lambda stores the sum and returns it, so 2 and 3 must show up as 5 both in the result and
  // in ran.
  uint32_t routine = phone->add_routine("test routine", [&](const uint32_t* a) { return ran = a[0] + a[1]; });
  EXPECT_EQ(invoke(routine, 2u, 3u), 5u);
  EXPECT_EQ(ran, 5u);
  EXPECT_EQ(invoke(phone->symbol("my_keyhook"), uint32_t{kKeyDigit0 + 5}, uint32_t{kKeyDown}), 0u);  // passes a digit on
  EXPECT_TRUE(faults().empty());

  struct Case {
    const char* what;
    uint32_t addr;
    unsigned args;
    const char* fault;
  } cases[] = {
      {"a number that is no function", 0x00123456, 2,
       "call of 0x00123456, which is neither a function of the image nor a firmware routine"},
      {"a function of the phone", addr_of(&korvi_web_service), 3,
       "which is neither a function of the image nor a firmware routine"},
      {"an image object", phone->symbol("maincsm"), 1, "which is neither a function of the image nor a firmware routine"},
      {"too few arguments", phone->symbol("my_keyhook"), 1, "calls the image's my_keyhook with 1 arguments; it takes 2"},
  };
  for (const Case& c : cases) {
    // Three words, because the largest argument count among the cases is 3.
    const uint32_t w[3] = {kKeyEnter, kKeyDown, 0};
    // Starts at 1 so that the 0 expected below can only come from the refused call.
    uint32_t r = 1;
    phone->top_level([&] { r = phone->invoke_words(c.addr, w, c.args); });
    EXPECT_EQ(r, 0u) << c.what;
    std::vector<std::string> f = faults();
    // Must be an ASSERT, as the next line reads f[0].
    ASSERT_EQ(f.size(), 1u) << c.what;
    EXPECT_NE(f[0].find(c.fault), std::string::npos) << c.what << ": " << f[0];
  }
}

TEST_F(WebCpuTest, TheImageCallsTheIdleTasksOwnHandler) {
  ASSERT_TRUE(phone->install(kWebImageName));
  // Drops what the idle task received during the install, so the comparison below sees this
  // message alone.
  phone->idle_messages.clear();
  phone->send_message(phone->idle_id(), 0x1234, 0, 0x55);
  phone->settle();
  EXPECT_TRUE(faults().empty());
  // Through the image's MyIDLECSM_onMessage, which calls the old handler.
  EXPECT_EQ(phone->idle_messages, (std::vector<std::pair<uint32_t, uint32_t>>{{0x1234, 0x55}}));
}

// True if every byte of the block holds 0xDD, the value a freed image is expected to be filled
// with. A single other byte makes it false.
bool block_reads_freed() {
  for (uint32_t a = block_begin(); a < block_end(); ++a)
    if (*at<uint8_t>(a) != 0xDD) return false;
  return true;
}

TEST_F(WebCpuTest, ShutdownFreesTheImageThroughSeqkill) {
  ASSERT_TRUE(phone->install(kWebImageName));
  phone->shutdown();  // the idle task closes: seqkill hands the image to the sequence killer
  EXPECT_TRUE(faults().empty());
  EXPECT_TRUE(phone->image_freed());
  EXPECT_TRUE(block_reads_freed());
}

TEST_F(WebCpuTest, TheFreedImageRunsNoMore) {
  // The refused hook: main queues ElfKiller, which frees the image through kill_data.
  phone->keypad().refuse_hooks = true;
  // The refusal is set before this call because main already runs during the install.
  ASSERT_TRUE(phone->install(kWebImageName));
  EXPECT_TRUE(faults().empty());
  ASSERT_TRUE(phone->image_freed());
  EXPECT_EQ(phone->popups().size(), 1u);
  EXPECT_TRUE(block_reads_freed());
  EXPECT_EQ(phone->cpu().symbol("main"), 0u);

  // Taken from the function table, since the CPU no longer gives an address for the name once the
  // image is freed.
  const uint32_t main = addr_of(image_function("main")->code);
  invoke(main);
  // Service 0x14 is fw_malloc, as the trace test shows, so this asks for 16 bytes and must get 0.
  const uint32_t args[1] = {16};
  EXPECT_EQ(korvi_web_service(0x14, args, 1), 0u);
  EXPECT_EQ(korvi_web_hand_over(main, args, 1), 0u);
  // One fault for each of the three calls, in the order they were made.
  EXPECT_EQ(faults(), (std::vector<std::string>{"call into the freed image: main", "the freed image called service 0x00000014",
                                                "the freed image handed over to " + hex(main)}));
}

}  // namespace
}  // namespace korvi
