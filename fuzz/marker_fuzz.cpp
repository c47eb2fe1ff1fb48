// Fuzz target: the contents of descriptor name markers. The input is taken
// as 16-bit characters (little-endian); the character 0xFFFF separates the
// markers of up to four tasks, each carried after its own descriptor. The
// switcher names every task, marked ones by their marker.
#include <string>
#include <vector>

#include "fuzz/harness.h"
#include "phone/keypad.h"

using namespace korvi;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzzing::Harness h;
  std::vector<std::u16string> markers(1);
  for (size_t i = 0; i + 1 < size; i += 2) {
    char16_t c = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    if (c == 0xFFFF) {
      if (markers.size() == 4) break;
      markers.emplace_back();
    } else {
      markers.back() += c;
    }
  }
  Phone& p = h.boot();
  p.open_app("Plain");
  unsigned n = 0;
  for (const std::u16string& text : markers) {
    // A placeholder of the same length makes the marker; its characters
    // are then replaced by the input's.
    std::string name = "Marked" + std::to_string(++n);
    uint32_t id = p.open_app(name, std::string(text.empty() ? 1 : text.size(), 'x'));
    uint32_t marker = addr_of(p.find_task(id)->desc) + kNameMarkerOffset;
    if (!p.wide().set(marker, text)) std::abort();
  }
  h.install();

  h.switch_to_second();
  h.idle_from_list();
  h.finish();
  return 0;
}
