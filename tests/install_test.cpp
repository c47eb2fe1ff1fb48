// Installation, the refused hook and unloading.
#include <cstring>

#include "tests/core_fixture.h"

namespace korvi::test {
namespace {

class Install : public CoreTest {};

const std::string kRefused = "\xCD\xE5\xE2\xEE\xE7\xEC\xEE\xE6\xED\xEE \xE7\xE0\xF0\xE5\xE3\xE8\xF1\xF2\xF0\xE8\xF0\xEE\xE2\xE0\xF2\xFC "
                             "\xEE\xE1\xF0\xE0\xE1\xEE\xF2\xF7\xE8\xEA!";  // "Невозможно зарегистрировать обработчик!"
const std::string kHello = "Korvi \xF3\xF1\xF2\xE0\xED\xEE\xE2\xEB\xE5\xED!";  // "Korvi установлен!"

TEST_P(Install, HooksTheKeyboardAndTheIdleScreenUnderTheLock) {
  const CsmDescriptor before = *at<CsmDescriptor>(phone->idle_descriptor());
  CsmRecord* below_idle = phone->idle()->base.prev;
  mark();
  ASSERT_TRUE(install());

  // The configuration is loaded before the lock; everything else inside it.
  int lock = first(KORVI_SVC(fw_lock_sched));
  ASSERT_GE(lock, 0);
  EXPECT_LT(first(KORVI_SVC(fw_open)), lock);
  EXPECT_GT(first(KORVI_SVC(fw_add_key_hook_end)), lock);
  EXPECT_GT(first(KORVI_SVC(fw_memcpy)), lock);
  const auto& trace = phone->trace();
  EXPECT_EQ(trace.back().number, KORVI_SVC(fw_unlock_sched)) << "the lock is released last";
  EXPECT_EQ(calls(KORVI_SVC(fw_lock_sched)), 1);
  EXPECT_EQ(calls(KORVI_SVC(fw_unlock_sched)), 1);

  EXPECT_EQ(keys().hooks(), std::vector<uint32_t>{sym("my_keyhook")});
  EXPECT_EQ(*var<int>("mode"), 0);
  EXPECT_EQ(*var<CsmRecord*>("under_idle"), below_idle);

  // The idle task now points to a copy that differs only in its message and
  // close handlers; the firmware's own descriptor is unchanged.
  const CsmDescriptor* icsmd = var<CsmDescriptor>("icsmd");
  EXPECT_EQ(phone->idle()->base.desc, icsmd);
  EXPECT_EQ(std::memcmp(at<CsmDescriptor>(phone->idle_descriptor()), &before, sizeof before), 0);
  const uint8_t* a = reinterpret_cast<const uint8_t*>(icsmd);
  const uint8_t* b = reinterpret_cast<const uint8_t*>(&before);
  for (unsigned i = 0; i < sizeof(CsmDescriptor); ++i) {
    bool replaced = i < 4 || (i >= 24 && i < 28);
    if (!replaced) {
      EXPECT_EQ(a[i], b[i]) << "byte " << i;
    }
  }
  EXPECT_EQ(addr_of(icsmd->onMessage), sym("MyIDLECSM_onMessage"));
  EXPECT_EQ(addr_of(icsmd->onClose), sym("MyIDLECSM_onClose"));
  EXPECT_EQ(*var<CsmMessageHandler>("old_icsm_onMessage"), before.onMessage);
  EXPECT_EQ(*var<CsmCloseHandler>("old_icsm_onClose"), before.onClose);
  EXPECT_TRUE(phone->popups().empty()) << "no greeting by default";

  // under_idle stays where it was set, whatever opens later.
  phone->open_app("A");
  EXPECT_EQ(*var<CsmRecord*>("under_idle"), below_idle);
}

TEST_P(Install, GreetsOnlyWhenTheConfigurationSaysSo) {
  for (uint32_t hello : {1u, 2u, 0u}) {
    fresh_phone();
    configure_before_install(kCfgHello, hello);
    mark();
    ASSERT_TRUE(install());
    if (hello) {
      ASSERT_EQ(phone->popups(), std::vector<std::string>{kHello});
      // Inside the lock.
      EXPECT_GT(first(KORVI_SVC(fw_show_msg)), first(KORVI_SVC(fw_lock_sched)));
      EXPECT_GT(first(KORVI_SVC(fw_show_msg)), first(KORVI_SVC(fw_add_key_hook_end)));
      // ... and before the idle descriptor is copied (the one 40-byte fw_memcpy).
      int copy = -1;
      for (size_t i = marked(); i < phone->trace().size(); ++i)
        if (phone->trace()[i].number == KORVI_SVC(fw_memcpy) && phone->trace()[i].args[2] == 40)
          copy = static_cast<int>(i - marked());
      ASSERT_GE(copy, 0);
      EXPECT_LT(first(KORVI_SVC(fw_show_msg)), copy);
    } else {
      EXPECT_TRUE(phone->popups().empty());
    }
  }
}

TEST_P(Install, ARefusedHookLeavesEverythingAndFreesTheImageAfterMain) {
  const CsmDescriptor* idle_desc = phone->idle()->base.desc;
  keys().refuse_hooks = true;
  ASSERT_TRUE(phone->install(image_path(GetParam()), false));
  EXPECT_EQ(phone->popups(), std::vector<std::string>{kRefused});
  EXPECT_EQ(phone->idle()->base.desc, idle_desc);
  EXPECT_EQ(*var<CsmRecord*>("under_idle"), nullptr);
  EXPECT_TRUE(keys().hooks().empty());
  EXPECT_EQ(phone->lock_depth(), 0);
  // main has returned; the deferred call has not run yet.
  EXPECT_TRUE(phone->image_loaded());
  ASSERT_EQ(phone->pending(), 1u);
  phone->settle();
  EXPECT_TRUE(phone->image_freed());
  // The configuration was still loaded (and written) before the hook.
  EXPECT_TRUE(phone->files().exists(kFirstConfig));
  // The phone works on without Korvi.
  phone->open_app("A");
  keys().hold(kKeyEnter);
  EXPECT_EQ(top_name(), "A");
}

TEST_P(Install, ClosingTheIdleTaskRemovesTheHookThenRunsItsOwnCloseThenFreesTheImage) {
  ASSERT_TRUE(install());
  uint32_t idle_record = addr_of(phone->idle());
  uint32_t hook = sym("my_keyhook");
  mark();
  phone->top_level([&] { phone->close_task(phone->idle_id()); });
  int removed = first(KORVI_SVC(fw_remove_key_hook));
  int killer = first(KORVI_SVC(fw_seqkiller_address));
  ASSERT_GE(removed, 0);
  EXPECT_GT(killer, removed);
  EXPECT_EQ(args_of(KORVI_SVC(fw_remove_key_hook))[0][0], hook);
  EXPECT_TRUE(keys().hooks().empty());
  EXPECT_EQ(phone->idle_closed_record(), idle_record) << "the idle task's own close handler ran on its record";
  EXPECT_TRUE(phone->image_freed());
  // No key reaches the image any more.
  keys().hold(kKeyEnter);
  keys().press(kKeyRed);
}

TEST_P(Install, EachStartInstallsAnew) {
  ASSERT_TRUE(install());
  phone->shutdown();
  EXPECT_TRUE(phone->image_freed());
  for (const std::string& f : take_faults()) ADD_FAILURE() << f;
  fresh_phone();
  ASSERT_TRUE(install());
  EXPECT_EQ(keys().hooks().size(), 1u);
  EXPECT_EQ(phone->idle()->base.desc, var<CsmDescriptor>("icsmd"));
}

// The image that freed itself after a refused hook leaves its data behind:
// the next install on the same phone loads a fresh copy, whose main
// installs anew, and whose statics are as at a first load.
TEST_P(Install, AfterARefusedHookTheNextInstallLoadsAFreshCopy) {
  CsmRecord* below_idle = phone->idle()->base.prev;
  phone->open_app("A");
  keys().refuse_hooks = true;
  ASSERT_TRUE(phone->install(image_path(GetParam()), false));
  const uint32_t first_image = phone->image().begin;
  // What a copy that had run a while would hold (main sets none of these).
  struct Static {
    const char* name;
    uint32_t dirty;
  } statics[] = {{"mode_red", 1}, {"callhide_mode", 1}, {"my_csm_id", 0x1234}, {"do_idle", 1},
                 {"nltop", 0x5A5A5A5A}, {"csm_text", 0x5A5A5A5A}, {"mmenu_hdr_txt", 0x5A5A5A5A}};
  for (const Static& v : statics) *var<uint32_t>(v.name) = v.dirty;
  phone->settle();
  ASSERT_TRUE(phone->image_freed());

  keys().refuse_hooks = false;
  mark();
  ASSERT_TRUE(install());
  EXPECT_TRUE(phone->image_loaded());
  if (GetParam() == ImageKind::Arm) {
    EXPECT_NE(phone->image().begin, first_image) << "the freed block is not reused";
  }
  for (const Static& v : statics) EXPECT_EQ(*var<uint32_t>(v.name), 0u) << v.name;
  // Installed anew: one hook, the new copy's; the idle task on its icsmd.
  EXPECT_EQ(keys().hooks(), std::vector<uint32_t>{sym("my_keyhook")});
  EXPECT_EQ(phone->idle()->base.desc, var<CsmDescriptor>("icsmd"));
  EXPECT_EQ(*var<CsmRecord*>("under_idle"), below_idle);
  EXPECT_EQ(calls(KORVI_SVC(fw_add_key_hook_end)), 1);
  // The hook works, and at power-off the copy frees itself and nothing leaks.
  keys().hold(kKeyEnter);
  EXPECT_EQ(top_name(), "switcher");
  keys().press(kKeyRightSoft);
  EXPECT_EQ(top_name(), "A");
  phone->shutdown();
  EXPECT_TRUE(phone->image_freed());
  for (const std::string& f : take_faults()) ADD_FAILURE() << f;
}

// Power off closes every task however many there are, then the idle task,
// which unloads Korvi: nothing is left open and nothing leaks.
TEST_P(Install, PowerOffClosesATallStack) {
  ASSERT_TRUE(install());
  for (int i = 0; i < 1200; ++i) ASSERT_NE(phone->open_app("App" + std::to_string(i)), 0u);
  phone->shutdown();
  EXPECT_TRUE(phone->image_freed());
  EXPECT_FALSE(phone->is_live(phone->idle_id()));
}

// Power off leaves no idle task: a second installation would hand main a
// stack without one. The phone refuses every action instead, each with a fault.
TEST_P(Install, APhoneThatIsOffRunsNothing) {
  ASSERT_TRUE(install());
  phone->shutdown();
  ASSERT_TRUE(take_faults().empty());
  size_t calls_before = phone->trace().size();

  EXPECT_FALSE(install());
  keys().press(kKeyEnter);
  EXPECT_EQ(phone->open_app("A"), 0u);
  bool ran = false;
  phone->top_level([&] { ran = true; });

  EXPECT_FALSE(ran);
  EXPECT_FALSE(phone->image_loaded());
  EXPECT_EQ(phone->trace().size(), calls_before) << "no service was called";
  std::vector<std::string> faults = take_faults();
  ASSERT_EQ(faults.size(), 5u);  // install, key-down, key-up, the application, the action
  EXPECT_EQ(faults[0], "the phone is off: no image can be installed after shutdown");
  for (size_t i = 1; i < faults.size(); ++i) EXPECT_EQ(faults[i], "the phone is off: nothing runs after shutdown");
}

KORVI_BOTH_IMAGES(Install);

}  // namespace
}  // namespace korvi::test
