// SPDX-License-Identifier: MIT
// entry_file.h - the authority file as the kwi command reads, locks and
// rewrites it, in four units: file_path.h (the names), lock_wait.h (the
// lock, with kwi's waiting), entry_reader.h (the entries, one at a time),
// rewrite.h (the new contents and the files kwi makes), and under them
// signal_cleanup.h (what a signal removes).
//
// Calling sequence of a command that changes the file:
//
//     authority_file file = authority_file::resolve(path);   // throws
//     held_lock lock(file, lock_policy);                     // throws: 3, 4
//     lock.remove_leftover_rewrites();
//     entry_reader in = entry_reader::open(file, missing_ok); // throws: 3
//     rewrite out(file, in.status());                        // throws: 3
//     while (const in_place_entry *e = in.next_in_place())
//         out.write(*e);                                     // throws: 3
//     in.require_whole(force);   // throws: 3 for a damaged tail unless forced
//     out.commit();              // throws: 3; the file is replaced
//                                // ~rewrite removes an uncommitted file,
//                                // ~held_lock releases the lock
//
// Error handling: every failure throws command_error with the exit status
// and a message that names the file and the cause, and never quotes secret
// bytes. Guards release what they hold as the error passes them.
#ifndef KWI_TOOLS_KWI_ENTRY_FILE_H
#define KWI_TOOLS_KWI_ENTRY_FILE_H

#include "entry_reader.h"
#include "file_path.h"
#include "lock_wait.h"
#include "rewrite.h"
#include "signal_cleanup.h"

#endif
