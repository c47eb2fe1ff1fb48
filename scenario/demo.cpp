// The built-in demo scenario of korvi-phone.
#include "scenario/script.h"

namespace korvi::tool {

namespace {

// Holds one scenario in two raw string literals and hands it out as text. The first installs five
// applications and checks the starting stack; the second goes on from there through the task list,
// a configuration change, a bookmark and power off. The joined text keeps this order because the
// second part's expectations start from the stack that the first leaves.
const char kSetup[] = R"(# A phone with five applications above the idle screen: one carries its
# name after its descriptor, two are named by the CSM list file, one is
# hidden there with "!SKIP!", and one is named by nobody.
app Notes marker "Заметки"
app Browser
app Player
app Clock
app Radio
csmlist Browser "Веб-браузер"
csmlist Player "Media player"
csmlist Clock "!SKIP! clock service"
install
expect loaded
expect stack idle Notes Browser Player Clock Radio
)";

// Raw text, so an escape such as \x7F reaches split_line() undecoded and is decoded there. The
// newline at the start leaves a blank line after the setup. Steps build on each other: moving one
// changes the stack that later expectations see.
const char kTour[] = R"(
# A long press of Enter opens the task list: topmost task first, the
# hidden one left out, the second listed task selected.
hold ENTER
expect header "Korvi2.0: 5 dialogs"
expect screen "Media player"
expect selected 1
expect softkeys "Idle" "Back"

# Down to the browser and Enter: the stack rotates under the switcher and
# the browser is in front once the switcher has closed.
press DOWN
press ENTER
expect overlay
expect top Browser
expect stack Player Clock Radio idle Notes Browser

# The left soft key ("Idle") brings the idle screen to the front.
hold ENTER
press LSK
expect top idle
expect stack Notes Browser Player Clock Radio idle

# "Back" closes the list and moves nothing.
hold ENTER
press RSK
expect no overlay
expect top idle

# Red button mode "Hide all tasks", set as the configuration editor would:
# Korvi reloads its configuration when the editor announces the save.
config "Red button mode" "Hide all tasks"
expect popup "Korvi config updated!"
hold ENTER
press ENTER
expect top Radio
# A short press of the red key now brings the idle screen to the front.
press RED
expect top idle
expect stack Notes Browser Player Clock Radio idle

# A bookmark: digit 0 in the task list opens the bookmark menu; its middle
# key launches the selected bookmark's file.
write 4:\ZBin\apps\Calc.elf "\x7FELF"
config "Bookmark 1 name" "Calculator"
config "Bookmark 1 file" 4:\ZBin\apps\Calc.elf
hold ENTER
press 0
expect header "Bookmarks..."
expect softkeys "Config" "Close"
expect screen "Calculator"
press ENTER
expect top Calc.elf

# Power off: the firmware closes the idle task and Korvi unloads itself.
shutdown
expect unloaded
)";

}  // namespace

// The string is built on the first call and lives until the program ends, so callers may keep the
// reference.
const std::string& demo_setup() {
  static const std::string text = kSetup;
  return text;
}

// One operand must be a std::string, since two character arrays cannot be added.
const std::string& demo_script() {
  static const std::string text = std::string(kSetup) + kTour;
  return text;
}

}  // namespace korvi::tool
