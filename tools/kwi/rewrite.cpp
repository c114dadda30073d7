// SPDX-License-Identifier: MIT
#include "rewrite.h"

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "file_attributes.h"
#include "signal_cleanup.h"
#include "status.h"

namespace kwi_tool {

namespace {

// Replaces a file as a whole: the new contents go to a fresh file beside the target, which is then
// renamed over it, so a reader finds either the old file or the complete new one. A rewrite owns a
// fresh_file, streams entries into it and ends with commit, which finishes, renames and keeps.
// Without commit the destructor removes the fresh file, and the cleanup slot names it for removal
// on a signal. What a killed run leaves behind is found again by its name.
constexpr size_t stream_buffer_bytes = size_t{64} * 1024;
constexpr mode_t owner_read_write = 0600;
// "<target>.kwi-rewrite-XXXXXX": a name that says what the file is, and
// that no user's own file takes by accident.
constexpr char rewrite_suffix[] = ".kwi-rewrite-";
constexpr size_t rewrite_random_chars = 6;  // mkostemp's XXXXXX

bool made_by_mkostemp(const std::string &random_part)
{
    if (random_part.size() != rewrite_random_chars)
        return false;
    for (const char c : random_part)
        if (!isalnum(static_cast<unsigned char>(c)))
            return false;
    return true;
}

// Allocates nothing: it runs after the rename, when a failure could only
// report a change as not made.
void sync_directory(const std::string &path)
{
    char directory[PATH_MAX];
    snprintf(directory, sizeof directory, "%s", path.c_str());
    char *slash = strrchr(directory, '/');
    // Three cases: "f" gives ".", "/f" keeps its slash and gives "/", and "/a/f" gives "/a".
    if (slash == nullptr)
        snprintf(directory, sizeof directory, ".");
    else
        slash[slash == directory ? 1 : 0] = '\0';
    const int dir = ::open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        // The rename is an entry of the directory, so syncing the file alone would not make it
        // last through a crash.
        fsync(dir);
        ::close(dir);
    }
}

}  // namespace

// Only lists the paths and removes nothing. A directory that cannot be read gives the same empty
// list as one without leftovers.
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
        if (name.rfind(prefix, 0) != 0 || !made_by_mkostemp(name.substr(prefix.size())))
            continue;
        // Judged by more than the name: a fresh file is a regular file of
        // one link that belongs to whoever made it.
        const std::string path = std::string(dir).append("/").append(name);
        struct stat status;
        // lstat judges a symbolic link as itself, so a link to a regular file is passed over.
        if (lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && status.st_nlink == 1
            && status.st_uid == geteuid())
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
        // Signals wait until the file is noted; one arriving between creation and note would leave
        // a file that no clean-up knows of.
        signals_blocked blocked;
        // mkostemp writes the chosen characters over the X's in path_, so path_ is the real name
        // from here on. A name that is not unique must not exist yet, by O_EXCL.
        fd = unique ? mkostemp(path_.data(), O_CLOEXEC)  // exclusive, mode 0600
                    : ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY,
                             owner_read_write);
        if (fd >= 0)
            cleanup_slot_ = cleanup::note_temporary(path_.c_str());
    }
    if (fd < 0)
        fail(status_file, (unique ? directory_of(path_) + ": cannot create a file" : path_) + ": "
                              + cause(errno));
    // From here on the file exists: any failure, memory included, removes it.
    try {
        buffer_.resize(stream_buffer_bytes);
        out_ = fdopen(fd, "wb");
        if (out_ == nullptr)
            fail(status_file, path_ + ": " + cause(errno));
        // The stream uses a buffer of this object's so that the contents passing through it can be
        // wiped afterwards.
        setvbuf(out_, buffer_.data(), _IOFBF, buffer_.size());
    } catch (...) {
        // Once fdopen succeeds the stream owns fd and discard closes it; before that only this
        // line does. The destructor does not run for a constructor that throws, hence the call to
        // discard.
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
    // fclose may still flush from buffer_, so the wipe has to come after it.
    if (out_ != nullptr)
        fclose(out_);
    out_ = nullptr;
    wipe(buffer_.data(), buffer_.size());
    signals_blocked blocked;
    if (!kept_)
        unlink(path_.c_str());
    cleanup::forget_temporary(cleanup_slot_);
}

void fresh_file::finish(const std::string &what)
{
    // fflush goes first, since fsync reaches only what has left the stream's buffer. errno is
    // saved at once because fclose may change it, and the earlier failure is the one reported.
    const bool synced = fflush(out_) == 0 && fsync(fileno(out_)) == 0;
    const int error = errno;
    const bool closed = fclose(out_) == 0;
    const int close_error = errno;
    // Cleared before fail can throw, or discard would close the stream a second time.
    out_ = nullptr;
    wipe(buffer_.data(), buffer_.size());
    if (!synced || !closed)
        fail(status_file, what + ": " + cause(synced ? close_error : error));
}

void fresh_file::keep()
{
    signals_blocked blocked;
    kept_ = true;
    cleanup::forget_temporary(cleanup_slot_);
}

// fresh_ is built from target_, so target_ must be declared before it in the class. Owner and mode
// are set through the descriptor before any entry is written.
rewrite::rewrite(const authority_file &file, const struct stat *old)
    : target_(file.target), fresh_(target_ + rewrite_suffix, true)
{
    const int fd = fileno(fresh_.stream());
    if (old == nullptr) {
        if (fchmod(fd, kept_mode(nullptr)) != 0)
            fail(status_file, fresh_.path() + ": " + cause(errno));
        give_new_file_owner(fd, target_);
        return;
    }
    keep_attributes(fd, target_, *old, target_);
}

void rewrite::write(const kwi::auth &entry) { write(entry.get()); }

void rewrite::write(const KwiAuth &entry)
{
    if (KwiWriteAuth(fresh_.stream(), &entry) != 1)
        fail(status_file, target_ + ": cannot write the new contents: " + cause(errno)
                              + "; the file is unchanged");
}

void rewrite::write(const in_place_entry &entry)
{
    // The bytes are already encoded and are copied as they stand. The unlocked call needs the
    // stream to stay with one thread.
    if (fwrite_unlocked(entry.encoded, 1, entry.encoded_size, fresh_.stream()) != entry.encoded_size)
        fail(status_file, target_ + ": cannot write the new contents: " + cause(errno)
                              + "; the file is unchanged");
}

void rewrite::commit()
{
    // Data must be on disk before the rename, or a crash could leave the target's name on an
    // incomplete file. Until the rename succeeds, each failure leaves the target as it was.
    fresh_.finish(target_ + ": cannot write the new contents (the file is unchanged)");
    if (rename(fresh_.path().c_str(), target_.c_str()) != 0)
        fail(status_file, target_ + ": cannot replace the file: " + cause(errno)
                              + "; the file is unchanged");
    // path_ no longer names this file after the rename, so it must not be unlinked.
    fresh_.keep();
    mark_change_committed();
    sync_directory(target_);
}

}  // namespace kwi_tool
