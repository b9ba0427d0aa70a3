// The file layer's face: reading a file without hanging (reading.hpp), the
// check before a change (check.hpp), and replacing, writing in place or
// emptying a file so that nothing is lost or left behind. It knows nothing of
// CDs: names, bytes and a backup rule in, an outcome out.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup.hpp"
#include "check.hpp"
#include "leftovers.hpp"
#include "newfile.hpp"
#include "reading.hpp"
#include "syscalls.hpp"

// How a change went: failure is empty when it was made; where says which of
// its steps failed (the file, its "~" backup or its numbered backup: a
// backup's failure changed nothing). cleanUp notes what could not be tidied
// up on the way, numberedBackup names the numbered backup that the change
// made (or the newest one, which held what the file held already), by the
// path its file was given by, and leftovers what it did with
// the temporary names that earlier runs left beside the file.
struct ChangeOutcome {
    Failure failure;
    Where where = Where::file;
    std::vector<CleanUpFailure> cleanUp;
    std::string numberedBackup;
    bool numberedAlready = false;  // the newest numbered backup held the old file already
    std::vector<Leftover> leftovers;
    std::string blocking;  // EOVERFLOW: the numbered backup that has the last number
};

// Replaces the file name, its links followed, with bytes. A regular or
// missing file is replaced whole or not at all, with its backups as backup
// asks; until the rename into place, a failure, a signal or a lack of memory
// leaves the file and its backups as they were, and from that rename on
// nothing fails. First the leftovers of earlier runs beside it are cleared
// (clearLeftovers). A device or a pipe is written where it stands. A file
// that holds bytes already is only synced.
ChangeOutcome replaceFile(const char* name, std::string_view bytes, const BackupRule& backup);

// Empties the file name as replaceFile would write nothing into it; a device
// or a pipe is opened for writing and closed again.
ChangeOutcome emptyFile(const char* name, const BackupRule& backup);
