// SPDX-License-Identifier: MIT
#include "rewrite.h"

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "attributes.h"
#include "files.h"
#include "identity.h"
#include "signal_cleanup.h"
#include "status.h"

namespace kwi_tool {

namespace {

constexpr size_t stream_buffer_bytes = size_t{64} * 1024;
constexpr uint64_t writing_back_step = uint64_t{8} << 20;  // bytes written between hints
// "<target>.kwi-rewrite-XXXXXX": a name that says what the file is, and
// that no user's own file takes by accident.
constexpr char rewrite_suffix[] = ".kwi-rewrite-";
constexpr size_t rewrite_random_chars = 6;  // os::create_new_file's XXXXXX

bool made_unique(const std::string &random_part)
{
    if (random_part.size() != rewrite_random_chars)
        return false;
    for (const char c : random_part)
        if (!isalnum(static_cast<unsigned char>(c)))
            return false;
    return true;
}

}  // namespace

std::vector<std::string> leftover_rewrites(const std::string &target)
{
    std::vector<std::string> found;
    const std::string prefix = base_name(target) + rewrite_suffix;
    const std::string dir = directory_of(target);
    DIR *listing = opendir(dir.c_str());
    if (listing == nullptr)
        return found;
    while (const struct dirent *entry = readdir(listing)) {
        const std::string name = entry->d_name;
        if (name.rfind(prefix, 0) != 0 || !made_unique(name.substr(prefix.size())))
            continue;
        // Judged by more than the name: a fresh file is a regular file of
        // one link that belongs to whoever made it.
        const std::string path = os::join_path(dir, name);
        os::file_status status;
        if (os::examine_name(path, &status) && status.kind == os::file_kind::regular
            && status.links == 1 && status.owner == os::current_user())
            found.push_back(path);
    }
    closedir(listing);
    return found;
}

fresh_file::fresh_file(const std::string &path, bool unique)
    : path_(unique ? path + std::string(rewrite_random_chars, 'X') : path)
{
    int fd;
    {
        signals_blocked blocked;
        fd = os::create_new_file(&path_, unique);
        if (fd >= 0)
            cleanup_slot_ = cleanup::note_temporary(path_.c_str());
    }
    if (fd < 0)
        fail(status_file, (unique ? directory_of(path_) + ": cannot create a file" : path_) + ": "
                              + cause(errno));
    // From here on the file exists: any failure, memory included, removes it.
    try {
        buffer_ = std::make_unique<stdio_buffer>(stream_buffer_bytes);
        out_ = fdopen(fd, "wb");
        if (out_ == nullptr)
            fail(status_file, path_ + ": " + cause(errno));
        setvbuf(out_, buffer_->data(), _IOFBF, buffer_->size());
    } catch (...) {
        if (out_ == nullptr)
            ::close(fd);
        discard();
        throw;
    }
}

fresh_file::~fresh_file()
{
    if (!kept_)
        discard();
}

void fresh_file::discard()
{
    if (out_ != nullptr)
        fclose(out_);
    out_ = nullptr;
    if (buffer_)
        buffer_->clear();
    signals_blocked blocked;
    if (!kept_)
        os::remove_name(path_.c_str());
    cleanup::forget_temporary(cleanup_slot_);
}

void fresh_file::finish(const std::string &what)
{
    const bool synced = fflush(out_) == 0 && os::flush_to_disk(fileno(out_));
    const int error = errno;
    const bool closed = fclose(out_) == 0;
    const int close_error = errno;
    out_ = nullptr;
    buffer_->clear();
    if (!synced || !closed)
        fail(status_file, what + ": " + cause(synced ? close_error : error));
}

void fresh_file::keep()
{
    signals_blocked blocked;
    kept_ = true;
    cleanup::forget_temporary(cleanup_slot_);
}

rewrite::rewrite(const authority_file &file, const os::file_status *old)
    : target_(file.target), fresh_(target_ + rewrite_suffix, true), replaces_(old != nullptr)
{
    const int fd = fileno(fresh_.stream());
    if (old == nullptr)
        give_new_file_owner(fd, target_);
    else
        keep_attributes(fd, target_, *old, target_);
}

void rewrite::write(const kwi::auth &entry) { write(entry.get()); }

void rewrite::write(const KwiAuth &entry)
{
    wait_for_writes_in_turn();
    runs_.flush();
    if (KwiWriteAuth(fresh_.stream(), &entry) != 1)
        fail(status_file, target_ + ": cannot write the new contents: " + cause(errno)
                              + "; the file is unchanged");
}

void rewrite::write(const in_place_entry &entry)
{
    wait_for_writes_in_turn();
    runs_.add(entry.encoded, entry.encoded_size);
}

void rewrite::write_entries(const char *bytes, size_t size)
{
    wait_for_writes_in_turn();
    runs_.add(bytes, size);
}

queued_job rewrite::write_in_turn(std::function<std::pair<const char *, size_t>()> ready)
{
    if (!writing_in_turn_)
        runs_.flush();  // a run held goes first
    writing_in_turn_ = true;
    return writer_.run([this, ready = std::move(ready)] {
        const std::pair<const char *, size_t> bytes = ready();
        write_bytes(bytes.first, bytes.second);
    });
}

// The writer takes its jobs in turn: one more, that does nothing, is done
// once every one before it is.
void rewrite::wait_for_writes_in_turn()
{
    if (!writing_in_turn_)
        return;
    writing_in_turn_ = false;
    writer_.run([] {}).wait();
}

void rewrite::write_runs_of(entry_reader &source) { runs_.hold_runs_of(source); }

void rewrite::write_runs_of(entry_window &source) { runs_.hold_runs_of(source); }

void rewrite::write_bytes(const char *bytes, size_t size)
{
    // One request, without the stream's lock: kwi writes each stream from
    // one thread.
    if (os::write_unlocked(bytes, size, fresh_.stream()) != size)
        fail(status_file, target_ + ": cannot write the new contents: " + cause(errno)
                              + "; the file is unchanged");
    // A large file goes to the disk as it is written, beside the rest of
    // the work, and the flush at the commit waits for its last part alone.
    written_ += size;
    if (written_ - written_back_ >= writing_back_step) {
        os::start_writing_back(fileno(fresh_.stream()));
        written_back_ = written_;
    }
}

void rewrite::commit()
{
    wait_for_writes_in_turn();
    runs_.flush();
    fresh_.finish(target_ + ": cannot write the new contents (the file is unchanged)");
    {
        // The replacement and its note as one step for the interrupt handler.
        signals_blocked blocked;
        // A file that was not there when it was read is put in place only
        // where no file has its name: a client that caches a name's absence
        // may have said "no such file" of one another machine made, whose
        // entries a replacing move would lose.
        const int error = replaces_ ? os::replace_file(fresh_.path().c_str(), target_.c_str())
                                    : os::place_new_file(fresh_.path().c_str(), target_.c_str());
        if (error == EEXIST && !replaces_)
            fail(status_file, target_ + ": it did not exist when it was read, but a file has its name "
                                        "now: this machine's cache may have hidden it (see kwi(5), "
                                        "shared storage); the file is unchanged");
        if (error != 0)
            fail(status_file, target_ + ": cannot replace the file: " + cause(error)
                                  + "; the file is unchanged");
        fresh_.keep();
        mark_change_committed();
    }
    // Allocates nothing: a failure now could only report a change as not made.
    os::flush_directory_of(target_.c_str());
}

}  // namespace kwi_tool
