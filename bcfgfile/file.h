// Korvi's configuration file on the host's disk, for korvi-bcfg: reading it,
// changing it so that no failure or concurrent run can lose it, and writing
// a new one.
#pragma once

#include <functional>
#include <string>

namespace korvi::bcfg {

// Reads the whole file. Only a regular file of exactly the block's size is
// read; a folder, a FIFO, a device or a file of another size is refused
// without reading (nor blocking on) it. False with *error, one line that
// names what is wrong, otherwise.
bool read_config_file(const std::string& path, std::string* bytes, std::string* error);

// Changes the file: `change` is given the file's bytes as they are now and
// edits them in place (false, with *error, leaves the file alone). Runs of
// update_config_file on one file take turns under an advisory lock, each
// reading the file afresh once it holds the lock; a lock that another
// program keeps for 5 s is reported. The new bytes go to a temporary file
// in the same folder, flushed to the disk, with the file's permissions,
// that is then renamed over it: a reader sees the old file or
// the new one, never a part, and a failed write leaves the file as it was.
// A symbolic link is followed, and the file it names is replaced.
bool update_config_file(const std::string& path, const std::function<bool(std::string*, std::string*)>& change,
                        std::string* error);

// Writes a new file holding `bytes`. Never replaces anything that exists
// under the name (a file, a folder, a link, even a dangling one); the bytes
// are written to a temporary file first, so a failure leaves nothing under
// the name.
bool create_config_file(const std::string& path, const std::string& bytes, std::string* error);

}  // namespace korvi::bcfg
