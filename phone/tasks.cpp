// The task stack: records, descriptors of the phone's own tasks, creation
// and closing, and the integrity check run after every handler.
#include <cstring>

#include "phone/gui.h"
#include "phone/phone.h"

namespace korvi {

namespace {
// The record made with this size is viewed as an IdleCsmRecord through idle(), so it has to cover
// that type's fields, and task_size_ok refuses anything below sizeof(CsmRecord).
constexpr uint32_t kIdleRecordSize = 64;
}

void Phone::boot() {
  root_ = alloc_firmware(sizeof(CsmRoot), "CSM root");
  queue_ = alloc_firmware(sizeof(CsmQueue), "CSM queue");
  root()->queue = queue();

  // Handlers of the phone's own tasks: they accept every message.
  uint32_t accept = add_routine("task message handler", [](const uint32_t*) { return 1u; });
  uint32_t nothing = add_routine("task create/close handler", [](const uint32_t*) { return 0u; });

  auto make_descriptor = [&](const std::string& name, uint32_t datasize, uint32_t extra) {
    uint32_t d = alloc_firmware(sizeof(CsmDescriptor) + extra, "descriptor of " + name);
    CsmDescriptor* desc = at<CsmDescriptor>(d);
    desc->onMessage = at<int(CsmRecord*, Message*)>(accept);
    desc->onCreate = at<void(CsmRecord*)>(nothing);
    desc->onClose = at<void(CsmRecord*)>(nothing);
    desc->datasize = datasize;
    firmware_tasks_[d] = FirmwareTask{name, d};
    return d;
  };

  for (const char* daemon : {"daemon:mmi", "daemon:net"}) {
    uint32_t d = make_descriptor(daemon, sizeof(CsmRecord), 0);
    firmware_tasks_[d].daemon = true;
    create_task(d);
  }

  uint32_t idle_message = add_routine("idle task message handler", [this](const uint32_t* a) {
    const IdleCsmRecord* own = idle();
    if (!own) {
      fault("the idle task's message handler was called after the idle task closed");
      return 0u;
    }
    if (!handler_arguments_hold("the idle task's message handler", a, addr_of(own))) return 0u;
    const Message* m = at<Message>(a[1]);
    idle_messages.emplace_back(m->code, m->data0);
    apply_callhide(at<IdleCsmRecord>(a[0]));
    return idle_message_result;
  });
  uint32_t idle_close = add_routine("idle task close handler", [this](const uint32_t* a) {
    idle_closed_record_ = a[0];
    return 0u;
  });
  uint32_t idle_desc = make_descriptor("idle", kIdleRecordSize, 0);
  at<CsmDescriptor>(idle_desc)->onMessage = at<int(CsmRecord*, Message*)>(idle_message);
  at<CsmDescriptor>(idle_desc)->onClose = at<void(CsmRecord*)>(idle_close);
  idle_descriptor_ = idle_desc;
  idle_id_ = create_task(idle_desc);
  root()->idle_id = static_cast<int32_t>(idle_id_);
  idle()->keyhook_gui_id = kIdleWindowId;
  idle()->callhide_gui_id = kIdleWindowId;

  app_message_ = accept;
  app_nothing_ = nothing;

  files_.make_dirs("0:\\ZBin\\etc");
  files_.make_dirs("4:\\ZBin\\etc");
}

void Phone::apply_callhide(IdleCsmRecord* record) {
  if (!callhide_pending_) return;
  callhide_pending_ = false;
  if (callhide_next_ == CallHide::Window) {
    if (!gui_->window(call_window_)) call_window_ = gui_->open_idle_window(idle_id_);
    record->callhide_gui_id = call_window_;
    return;
  }
  if (gui_->window(call_window_)) gui_->close_idle_window(call_window_);
  call_window_ = 0;
  record->callhide_gui_id = callhide_next_ == CallHide::Idle ? kIdleWindowId : 0;
}

IdleCsmRecord* Phone::idle() const {
  return reinterpret_cast<IdleCsmRecord*>(find_task(idle_id_));
}

// The lookup goes by the phone's own map, not by the id field in the record, which lies in memory
// the image can write. An unknown or closed id gives null.
CsmRecord* Phone::find_task(uint32_t id) const {
  auto it = tasks_.find(id);
  return it == tasks_.end() ? nullptr : at<CsmRecord>(it->second);
}

const FirmwareTask* Phone::firmware_task(uint32_t descriptor) const {
  auto it = firmware_tasks_.find(descriptor);
  return it == firmware_tasks_.end() ? nullptr : &it->second;
}

// Runs from bottom to top over links the image may have changed, so each record is tested before
// it is used and the length is bounded. With 3 live tasks a cycle ends after 4 records, one more
// than a sound stack can hold.
std::vector<CsmRecord*> Phone::stack() const {
  std::vector<CsmRecord*> out;
  for (CsmRecord* r = queue()->bottom; r && record_readable(r) && out.size() <= tasks_.size(); r = r->next)
    out.push_back(r);
  return out;
}

bool Phone::is_daemon(const CsmRecord* record) const {
  const FirmwareTask* t = record ? firmware_task(addr_of(record->desc)) : nullptr;
  return t && t->daemon;
}

std::vector<CsmRecord*> Phone::user_stack() const {
  std::vector<CsmRecord*> out;
  for (CsmRecord* r : stack())
    if (!is_daemon(r)) out.push_back(r);
  return out;
}

// One walk up from the bottom, no allocation: each record met is looked up
// among the live tasks by its address and marked with the number of this
// walk, so that a record met again (the walk has come round) is seen at once.
bool Phone::check_stack(std::string* why) const {
  const uint64_t walk = ++stack_walks_;
  size_t seen = 0;
  const CsmRecord* prev = nullptr;
  for (const CsmRecord* r = queue()->bottom; r; r = r->next) {
    uint32_t a = addr_of(r);
    auto it = live_records_.find(a);
    if (it == live_records_.end()) {
      *why = "record at " + std::to_string(a) + " in the stack is no live task";
      return false;
    }
    if (it->second == walk) {
      *why = "the stack runs in a cycle";
      return false;
    }
    it->second = walk;
    ++seen;
    if (r->prev != prev) {
      *why = "prev of " + task_name(r) + " does not point to the record below it";
      return false;
    }
    prev = r;
  }
  if (seen != live_records_.size()) {
    *why = std::to_string(live_records_.size() - seen) + " live task(s) are not in the stack";
    return false;
  }
  if (queue()->top != prev) {
    *why = "the queue's topmost record is not the last record of the stack";
    return false;
  }
  return true;
}

bool Phone::task_size_ok(const CsmDescriptor* desc) {
  if (desc->datasize >= sizeof(CsmRecord) && desc->datasize <= 0x10000 && desc->datasize % 4 == 0) return true;
  fault("fw_create_csm with a data size of " + std::to_string(desc->datasize));
  return false;
}

bool Phone::descriptor_holds(const CsmDescriptor* desc) {
  const uint32_t d = addr_of(desc);
  const std::string where = "fw_create_csm";
  struct Handler {
    const void* fn;
    const char* name;
  } handlers[] = {{reinterpret_cast<const void*>(desc->onMessage), "message handler (byte 0)"},
                  {reinterpret_cast<const void*>(desc->onCreate), "create handler (byte 4)"},
                  {reinterpret_cast<const void*>(desc->onClose), "close handler (byte 24)"}};
  for (const Handler& h : handlers)
    if (!h.fn) {
      fault(where + ": the descriptor at " + hex(d) + " has no " + h.name);
      return false;
    }
  const uint32_t zeros[] = {desc->zero8, desc->zero12, desc->zero16, desc->zero20};
  for (unsigned i = 0; i < 4; ++i)
    if (!field_is(where, "descriptor", d, 8 + 4 * i, zeros[i], 0)) return false;
  if (desc->statesize < 1 || desc->statesize > kMaxStates) {
    fault(where + ": the descriptor at " + hex(d) + " lists " + number_text(desc->statesize) +
          " states (byte 32), not 1 to " + std::to_string(kMaxStates));
    return false;
  }
  return guest_.record(addr_of(desc->states), desc->statesize * 4, 4, Access::Read, where, "state list");
}

// Records of the phone's own tasks start zeroed, unlike those of fw_create_csm, which keep the
// arena's fill so that unset fields show. Returns 0 when the size is refused or the allocation
// fails.
uint32_t Phone::create_task(uint32_t descriptor, uint32_t /*initial_data*/) {
  const CsmDescriptor* desc = at<CsmDescriptor>(descriptor);
  if (!task_size_ok(desc)) return 0;
  uint32_t a = arena_.alloc(desc->datasize, BlockKind::Firmware, "CSM record");
  if (!a) return 0;
  std::memset(at<void>(a), 0, desc->datasize);
  return start_task(descriptor, a);
}

uint32_t Phone::start_task(uint32_t descriptor, uint32_t record) {
  const CsmDescriptor* desc = at<CsmDescriptor>(descriptor);
  CsmRecord* rec = at<CsmRecord>(record);
  uint32_t id = next_id_++;
  rec->desc = desc;
  rec->id = id;
  rec->next = nullptr;
  // The new record goes on top of the queue's topmost one, unless the image
  // wrote over that word: then it is reported and not written through.
  CsmRecord* top = queue()->top;
  rec->prev = nullptr;
  if (!top) {
    queue()->bottom = rec;
  } else if (!is_live_record(top)) {
    fault("a new task: the queue's topmost record " + hex(addr_of(top)) + " is no live task's record");
  } else {
    rec->prev = top;
    top->next = rec;
  }
  queue()->top = rec;
  tasks_[id] = record;
  live_records_[record] = 0;
  uint32_t saved = running_task_;
  running_task_ = id;
  invoke(addr_of(desc->onCreate), rec);
  running_task_ = saved;
  return id;
}

void Phone::close_task(uint32_t id) {
  CsmRecord* rec = find_task(id);
  if (!rec) return;
  uint32_t saved = running_task_;
  running_task_ = id;
  if (descriptor_readable(id, rec)) invoke(addr_of(rec->desc->onClose), rec);
  running_task_ = saved;
  for (auto& hook : on_task_closing) hook(id);
  // Unlink through the record's present links: the image may have reordered.
  // A link that is no other live task's record (the image wrote over it) is
  // reported and never written through; null takes its place.
  CsmRecord* below = rec->prev;
  CsmRecord* above = rec->next;
  const bool below_live = !below || (below != rec && is_live_record(below));
  const bool above_live = !above || (above != rec && is_live_record(above));
  if (!below_live || !above_live)
    fault("closing task " + std::to_string(id) + ": its " + (below_live ? "next" : "prev") + " link " +
          hex(addr_of(below_live ? above : below)) + " is no live task's record");
  if (!below_live) below = nullptr;
  if (!above_live) above = nullptr;
  if (below) below->next = above;
  if (above) above->prev = below;
  if (queue()->top == rec) queue()->top = below;
  if (queue()->bottom == rec) queue()->bottom = above;
  tasks_.erase(id);
  live_records_.erase(addr_of(rec));
  free_firmware(addr_of(rec));
}

// Each call builds a new descriptor, so opening one name twice gives two separate tasks. A
// non-empty marker needs room for a WsObject behind the descriptor.
uint32_t Phone::open_app(const std::string& name, const std::string& marker, AppWindow window) {
  uint32_t extra = marker.empty() ? 0 : sizeof(WsObject);
  uint32_t d = alloc_firmware(sizeof(CsmDescriptor) + extra, "descriptor of " + name);
  CsmDescriptor* desc = at<CsmDescriptor>(d);
  desc->onMessage = at<int(CsmRecord*, Message*)>(app_message_);
  desc->onCreate = at<void(CsmRecord*)>(app_nothing_);
  desc->onClose = at<void(CsmRecord*)>(app_nothing_);
  desc->datasize = sizeof(CsmRecord);
  if (!marker.empty()) wide_.make_marker(d + kNameMarkerOffset, cp1251_to_wide(marker));
  firmware_tasks_[d] = FirmwareTask{name, d};
  uint32_t id = 0;
  top_level([&] {
    id = create_task(d);
    if (id && window == AppWindow::Main)
      for (auto& hook : on_app_opened) hook(id, name);
  });
  return id;
}

std::string Phone::task_name(const CsmRecord* record) const {
  if (!record) return "(none)";
  if (record->id == idle_id_) return "idle";
  const FirmwareTask* t = firmware_task(addr_of(record->desc));
  if (t) return t->name;
  // The symbol is looked up only while the image is present and not freed.
  if (image_.begin && !image_freed_) {
    uint32_t maincsm = cpu_->symbol("maincsm");
    if (maincsm && addr_of(record->desc) == maincsm) return "switcher";
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "task#%u", record->id);
  return buf;
}

void Phone::install_sequence_killer() {
  seqkiller_routine_ = add_jump_routine("sequence killer", [this](const uint32_t* a) {
    // (record, close handler, image): run the handler on the record, then free the image.
    invoke(a[1], a[0]);
    // The block goes last, since a close handler lying inside it could not run once it is freed.
    return free_block(a[2]);
  });
}

// ---------------------------------------------------------------- services

CsmRoot* Services::fw_csm_root(void) { return phone_.root(); }

CsmRecord* Services::fw_find_csm(int id) { return phone_.find_task(static_cast<uint32_t>(id)); }

// The initial data must be readable for the whole record, as the firmware
// takes it to be as long as the record; it is not copied into the record,
// which would hide a field the create handler leaves unset behind whatever
// the area held. The record comes filled (Arena::kFillByte) but for the
// words the firmware sets (links, descriptor, id); the create handler owns
// state (byte 16) and the word at byte 20 and must set both.
//
// The descriptor is read as the firmware reads it: its three handlers set,
// the four words from byte 8 zero, a whole number of words of data (the
// base record at least), and a state list of 1 to kMaxStates entries that
// can be read.
int Services::fw_create_csm(const CsmDescriptor* desc, void* data, int /*zero*/) {
  if (phone_.fail_create_csm) return 0;
  if (!phone_.descriptor_holds(desc) || !phone_.task_size_ok(desc)) return 0;
  if (!phone_.guest().span(addr_of(data), desc->datasize, Access::Read, "fw_create_csm", "data")) return 0;
  uint32_t record = phone_.allocate(Phone::Allocation::TaskRecord, desc->datasize);
  if (!record) return 0;
  const size_t faults = phone_.faults().size();
  const uint32_t id = phone_.start_task(addr_of(desc), record);
  // (A create handler that faulted has said enough.)
  const CsmRecord* rec = phone_.faults().size() == faults ? phone_.find_task(id) : nullptr;
  if (rec) {
    std::string unset;
    if (static_cast<uint32_t>(rec->state) == Arena::kFillWord) unset = "state (byte 16)";
    if (rec->unk20 == Arena::kFillWord) unset += (unset.empty() ? "" : " and ") + std::string("the word at byte 20");
    if (!unset.empty())
      phone_.fault("fw_create_csm: the create handler of task " + std::to_string(id) + " (descriptor " +
                   hex(addr_of(desc)) + ") left " + unset + " of its record unset");
  }
  return static_cast<int>(id);
}

// Locks nest: two locks and one unlock leave a depth of 1.
int Services::fw_lock_sched(void) {
  ++phone_.lock_depth_;
  return 0;
}

int Services::fw_unlock_sched(void) {
  if (phone_.lock_depth_ == 0)
    phone_.fault("fw_unlock_sched without fw_lock_sched");
  else
    --phone_.lock_depth_;
  return 0;
}

int Services::fw_subproc(void (*fn)(void)) {
  // The binder passes routine pointers through unchecked, so null has to be caught here.
  uint32_t addr = addr_of(fn);
  if (!addr) {
    phone_.fault("fw_subproc without a function");
    return 0;
  }
  Phone& phone = phone_;
  phone_.post([&phone, addr] { phone.invoke(addr); });
  return 0;
}

// Holds a routine only after install_sequence_killer has run.
void* Services::fw_seqkiller_address(void) { return at<void>(phone_.seqkiller_routine_); }

}  // namespace korvi
