// The check before a change is asked for: every refusal that the change would
// meet, found without creating or changing anything.
#pragma once

#include <optional>
#include <string>

#include "backup.hpp"

// Why a file cannot be changed: what was refused (where the change would
// fail), the errno, and for EOVERFLOW the numbered backup that holds the
// largest number there is.
struct Refusal {
    using Of = Where;
    Of what;
    int error;
    std::string blocking = {};
    bool operator==(const Refusal&) const = default;
};

// What would keep a change of name, with its backup as backup asks, from
// being made; empty when nothing would. A missing or regular file needs a
// folder that takes new files and the right to replace the file; a pipe or a
// device needs the path rule (paths.hpp) and the right to write it. A name
// that changes kind while it is judged is judged again.
std::optional<Refusal> checkWritable(const char* name, const BackupRule& backup = {});
