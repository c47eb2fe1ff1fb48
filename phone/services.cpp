// The firmware services of tasks, memory, texts, wide strings and files.
// Windows, menus and keys add theirs in their own files.
#include <cstdio>
#include <cstring>

#include "phone/phone.h"

namespace korvi {

namespace {

// One conversion of fw_sprintf: %d %u %X %x with an optional 0 flag and width.
bool format_one(const std::string& format, uint32_t value, std::string* out) {
  out->clear();
  bool used = false;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%') {
      *out += c;
      continue;
    }
    if (++i < format.size() && format[i] == '%') {
      *out += '%';
      continue;
    }
    bool zero = false;
    unsigned width = 0;
    if (i < format.size() && format[i] == '0') zero = true, ++i;
    while (i < format.size() && format[i] >= '0' && format[i] <= '9')
      width = width * 10 + (format[i++] - '0');
    if (i >= format.size() || used || width > 32) return false;
    char conversion[16];
    std::snprintf(conversion, sizeof conversion, "%%%s%u%c", zero ? "0" : "", width, format[i]);
    char buf[48];
    switch (format[i]) {
      case 'd': std::snprintf(buf, sizeof buf, conversion, static_cast<int32_t>(value)); break;
      case 'u':
      case 'X':
      case 'x': std::snprintf(buf, sizeof buf, conversion, value); break;
      default: return false;
    }
    *out += buf;
    used = true;
  }
  return true;
}

}  // namespace

void Phone::install_services() {
  auto text = [this](uint32_t addr, const char* what) -> const char* {
    if (!addr) {
      fault(std::string(what) + ": null text");
      return "";
    }
    return at<const char>(addr);
  };
  auto ws = [this](uint32_t addr, const char* what) -> bool {
    if (wide_.valid(addr)) return true;
    fault(std::string(what) + ": " + hex(addr) + " is not a wide string");
    return false;
  };

  // ---- tasks
  set_service(0x108, [this](const uint32_t* a) { return addr_of(find_task(a[0])); });
  set_service(0x107, [this](const uint32_t* a) {
    if (!a[0]) {
      fault("fw_create_csm without a descriptor");
      return 0u;
    }
    if (fail_create_csm) return 0u;
    return create_task(a[0], a[1]);
  });

  // ---- screen
  set_kept(0x188, static_cast<uint32_t>(options_.screen_width));
  set_kept(0x189, static_cast<uint32_t>(options_.screen_height));
  set_kept(0x18A, static_cast<uint32_t>(options_.header_height));

  set_service(0x150, [this](const uint32_t* a) {
    if (!a[7] || !a[8]) {
      fault("fw_draw_rounded_frame without its colours");
      return 0u;
    }
    Overlay o{static_cast<int32_t>(a[0]), static_cast<int32_t>(a[1]), static_cast<int32_t>(a[2]),
              static_cast<int32_t>(a[3]), static_cast<int32_t>(a[4]), static_cast<int32_t>(a[5]),
              static_cast<int32_t>(a[6]), {}, {}};
    std::memcpy(o.pen, at<uint8_t>(a[7]), 4);
    std::memcpy(o.brush, at<uint8_t>(a[8]), 4);
    overlays.push_back(o);
    return 0u;
  });

  // ---- scheduler lock
  set_service(0x146, [this](const uint32_t*) {
    ++lock_depth_;
    return 0u;
  });
  set_service(0x147, [this](const uint32_t*) {
    if (lock_depth_ == 0)
      fault("fw_unlock_sched without fw_lock_sched");
    else
      --lock_depth_;
    return 0u;
  });

  // ---- pop-ups and deferred calls
  set_service(0x148, [this, text](const uint32_t* a) {
    popups_.push_back(text(a[1], "fw_show_msg"));
    return 0u;
  });
  set_service(0x171, [this](const uint32_t* a) {
    uint32_t fn = a[0];
    if (!fn) {
      fault("fw_subproc without a function");
      return 0u;
    }
    post([this, fn] { invoke(fn); });
    return 0u;
  });

  // ---- the free routine and the sequence killer
  free_routine_ = add_jump_routine("free routine", [this](const uint32_t* a) { return free_block(a[0]); });
  set_kept(0x15, free_routine_);
  set_service(0x15, [this](const uint32_t* a) { return free_block(a[0]); });
  seqkiller_routine_ = add_jump_routine("sequence killer", [this](const uint32_t* a) {
    // (record, close handler, image): run the handler on the record, then free the image.
    invoke(a[1], a[0]);
    return free_block(a[2]);
  });
  set_kept(0x19C, seqkiller_routine_);

  // ---- memory
  set_service(0x14, [this](const uint32_t* a) { return fw_malloc(a[0]); });
  set_service(0x11D, [this](const uint32_t* a) {
    if (!a[0]) fault("fw_zeromem through a null pointer");
    else std::memset(at<void>(a[0]), 0, a[1]);
    return 0u;
  });
  set_service(0x11E, [this](const uint32_t* a) {
    if (!a[0] || !a[1]) fault("fw_memcpy through a null pointer");
    else std::memmove(at<void>(a[0]), at<void>(a[1]), a[2]);
    return a[0];
  });

  // ---- 8-bit texts
  set_service(0x1B, [text](const uint32_t* a) {
    return static_cast<uint32_t>(std::strlen(text(a[0], "fw_strlen")));
  });
  set_service(0x115, [text](const uint32_t* a) {
    return static_cast<uint32_t>(
        std::strncmp(text(a[0], "fw_strncmp"), text(a[1], "fw_strncmp"), a[2]));
  });
  set_service(0x118, [text](const uint32_t* a) {
    const char* hay = text(a[0], "fw_strstr");
    const char* hit = std::strstr(hay, text(a[1], "fw_strstr"));
    return hit && a[0] ? addr_of(hit) : 0u;
  });
  set_service(0x16, [this, text](const uint32_t* a) {
    std::string out;
    if (!a[0]) {
      fault("fw_sprintf into a null buffer");
      return 0u;
    }
    if (!format_one(text(a[1], "fw_sprintf"), a[2], &out)) {
      fault(std::string("fw_sprintf with an unsupported format \"") + at<char>(a[1]) + "\"");
      return 0u;
    }
    uint32_t start = 0;
    const Block* b = arena_.block_holding(a[0], &start);
    if (b && out.size() + 1 > b->size - (a[0] - start)) {
      fault("fw_sprintf writes past its buffer");
      return 0u;
    }
    std::memcpy(at<char>(a[0]), out.c_str(), out.size() + 1);
    return static_cast<uint32_t>(out.size());
  });

  // ---- wide strings
  set_service(0x125, [this](const uint32_t* a) {
    ++malloc_count_;
    if (fail_at_ && malloc_count_ == fail_at_) return 0u;
    if (static_cast<int32_t>(a[0]) <= 0 || a[0] > 0x4000) {
      fault("fw_alloc_ws with capacity " + std::to_string(static_cast<int32_t>(a[0])));
      return 0u;
    }
    return wide_.alloc(a[0], BlockKind::WideString, "fw_alloc_ws");
  });
  set_service(0x129, [this](const uint32_t* a) {
    const Block* b = arena_.block(a[0]);
    if (!b || b->kind != BlockKind::WideString || !wide_.valid(a[0])) {
      fault("fw_free_ws of " + hex(a[0]) + ", which is no wide string from fw_alloc_ws");
      return 0u;
    }
    if (arena_.free(a[0], BlockKind::WideString) != Arena::FreeResult::Ok)
      fault("wide string at " + hex(a[0]) + " was written past its end");
    return 0u;
  });
  set_service(0x11F, [this, ws](const uint32_t* a) {
    if (!ws(a[0], "fw_wstrcpy destination") || !ws(a[1], "fw_wstrcpy source")) return 0u;
    std::u16string src = wide_.get(a[1]);
    if (!wide_.set(a[0], src))
      fault("fw_wstrcpy writes " + std::to_string(src.size()) + " characters into a wide string of capacity " +
            std::to_string(wide_.capacity(a[0])));
    return 0u;
  });
  set_service(0x123, [this, ws](const uint32_t* a) {
    return ws(a[0], "fw_wstrlen") ? static_cast<uint32_t>(wide_.get(a[0]).size()) : 0u;
  });
  set_service(0x124, [this, ws, text](const uint32_t* a) {
    if (!ws(a[0], "fw_wsprintf")) return 0u;
    std::string fmt = text(a[1], "fw_wsprintf format");
    std::u16string out;
    for (size_t i = 0; i < fmt.size(); ++i) {
      if (fmt[i] == '%' && i + 1 < fmt.size() && fmt[i + 1] == 't') {
        out += cp1251_to_wide(text(a[2], "fw_wsprintf %t"));
        ++i;
      } else if (fmt[i] == '%' && i + 1 < fmt.size() && fmt[i + 1] == '%') {
        out += u'%';
        ++i;
      } else if (fmt[i] == '%') {
        fault("fw_wsprintf with an unsupported format \"" + fmt + "\"");
        return 0u;
      } else {
        out += cp1251_to_wide(std::string(1, fmt[i]));
      }
    }
    if (!wide_.set(a[0], out))
      fault("fw_wsprintf writes " + std::to_string(out.size()) + " characters into a wide string of capacity " +
            std::to_string(wide_.capacity(a[0])));
    return static_cast<uint32_t>(out.size());
  });
  set_service(0x16C, [this, ws, text](const uint32_t* a) {
    if (!ws(a[0], "fw_str_to_ws")) return 0u;
    std::string s = text(a[1], "fw_str_to_ws");
    if (s.size() > a[2]) s.resize(a[2]);
    std::u16string out = cp1251_to_wide(s);
    if (!wide_.set(a[0], out))
      fault("fw_str_to_ws writes " + std::to_string(out.size()) + " characters into a wide string of capacity " +
            std::to_string(wide_.capacity(a[0])));
    return static_cast<uint32_t>(out.size());
  });

  // ---- files
  set_service(0x0A, [this, text](const uint32_t* a) {
    if (!a[3]) fault("fw_open without an error word");
    return static_cast<uint32_t>(files_.open(text(a[0], "fw_open"), a[1], a[2]));
  });
  set_service(0x0B, [this](const uint32_t* a) {
    if (!a[3]) fault("fw_read without an error word");
    if (!a[1]) {
      fault("fw_read into a null buffer");
      return static_cast<uint32_t>(-1);
    }
    return static_cast<uint32_t>(files_.read(static_cast<int>(a[0]), at<void>(a[1]), static_cast<int>(a[2])));
  });
  set_service(0x0C, [this](const uint32_t* a) {
    if (!a[3]) fault("fw_write without an error word");
    if (!a[1]) {
      fault("fw_write from a null buffer");
      return static_cast<uint32_t>(-1);
    }
    return static_cast<uint32_t>(files_.write(static_cast<int>(a[0]), at<void>(a[1]), static_cast<int>(a[2])));
  });
  set_service(0x0D, [this](const uint32_t* a) {
    if (!a[1]) fault("fw_close without an error word");
    int r = files_.close(static_cast<int>(a[0]));
    if (r < 0) fault("fw_close of handle " + std::to_string(static_cast<int32_t>(a[0])) + ", which is not open");
    return static_cast<uint32_t>(r);
  });

  // ---- launching files (phone/launch.cpp)
  install_launcher();
}

}  // namespace korvi
