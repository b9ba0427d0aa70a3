// What a new file takes of the one it replaces, through the changes that make
// it: permission bits without set-ID bits, owner and group or the group's
// rights cut, the access ACL, and the umask for a file that is new.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "file_support.hpp"
#include "modes.hpp"
#include "support.hpp"

namespace {

class modes : public ScratchFolderTest {};

// The room's own functions on a file of the test's: the old file's bits
// without its set-ID and sticky bits, or the usual bits less the umask.
TEST_F(modes, gives_a_file_the_bits_of_another_or_the_usual_ones) {
    if (auto gap = cannotHold({Holds::modes})) GTEST_SKIP() << *gap;
    mode_t mask = umask(027);
    writeFile("like", "");
    writeFile("made", "");
    ASSERT_EQ(::chmod("like", 06751), 0);
    struct stat like {};
    ASSERT_EQ(::stat("like", &like), 0);
    int likeFd = ::open("like", O_RDONLY);
    int madeFd = ::open("made", O_WRONLY);
    EXPECT_EQ(giveModeOf(madeFd, like, likeFd), std::nullopt);
    EXPECT_EQ(fs::status("made").permissions(), fs::perms(0751));
    EXPECT_EQ(giveUsualMode(madeFd), std::nullopt);
    EXPECT_EQ(fs::status("made").permissions(), fs::perms(0640));
    ::close(likeFd);
    ::close(madeFd);
    umask(mask);
}

// The permission bits stay; set-user-ID, set-group-ID and sticky bits never
// pass to the new file.
TEST_F(modes, keeps_the_permission_bits) {
    if (auto gap = cannotHold({Holds::modes})) GTEST_SKIP() << *gap;
    mode_t mask = umask(022);  // the umask does not apply to a replaced file
    struct Case {
        mode_t old;
        mode_t kept;
    } cases[] = {
        {0640, 0640},  {0751, 0751},  {0604, 0604},  {0700, 0700},  {0666, 0666},
        {04755, 0755}, {02750, 0750}, {01644, 0644}, {07777, 0777},
    };
    for (const Case& c : cases) {
        writeFile(target, oldContent);
        ASSERT_EQ(::chmod(target, c.old), 0);
        EXPECT_EQ(replaceTarget(), std::nullopt);
        EXPECT_EQ(fs::status(target).permissions(), fs::perms(c.kept)) << std::oct << c.old;
    }
    umask(mask);
}

// Where neither the owner nor the group can be kept, the file's group is the
// process's own: the rights the old file gave its group shrink to those it
// gave others.
TEST_F(modes, a_group_that_cannot_be_kept_gets_no_more_than_others) {
    if (auto gap = cannotHold({Holds::modes, Holds::owners})) GTEST_SKIP() << *gap;
    // The old file's group is another than the one a new file gets, which
    // only root can make so for any user.
    const passwd* nobody = ::getpwnam("nobody");
    if (::geteuid() != 0 || nobody == nullptr || nobody->pw_gid == ::getegid()) {
        GTEST_SKIP() << "needs root and a group of nobody's own";
    }
    struct Case {
        mode_t old;
        mode_t kept;
    } cases[] = {{0660, 0600}, {0664, 0644}, {0640, 0600},
                 {0604, 0604}, {0777, 0777}, {0750, 0700}};
    for (const Case& c : cases) {
        writeFile(target, oldContent);
        ASSERT_EQ(::chown(target, static_cast<uid_t>(-1), nobody->pw_gid), 0);
        ASSERT_EQ(::chmod(target, c.old), 0);
        systemCalls.fchown = [](int, uid_t, gid_t) -> int {
            errno = EPERM;
            return -1;
        };
        EXPECT_EQ(replaceTarget(), std::nullopt);
        systemCalls = SystemCalls{};
        EXPECT_EQ(fs::status(target).permissions(), fs::perms(c.kept)) << std::oct << c.old;
    }
}

// An access ACL as the kernel keeps it: the owner rw-, user 4242 r--, the
// group r--, the mask r--, others ---.
std::string accessAclBytes() {
    auto entry = [](std::uint16_t tag, std::uint16_t perm, std::uint32_t id) {
        std::string bytes(8, '\0');
        std::memcpy(bytes.data(), &tag, 2);
        std::memcpy(bytes.data() + 2, &perm, 2);
        std::memcpy(bytes.data() + 4, &id, 4);
        return bytes;
    };
    std::uint32_t version = 2;
    std::string acl(reinterpret_cast<const char*>(&version), 4);
    constexpr std::uint32_t undefined = static_cast<std::uint32_t>(-1);
    acl += entry(0x01, 6, undefined) + entry(0x02, 4, 4242) + entry(0x04, 4, undefined) +
           entry(0x10, 4, undefined) + entry(0x20, 0, undefined);
    return acl;
}

// The old file's access ACL passes to the new file and to its backup's
// copy; one that cannot be set fails the save before the rename.
TEST_F(modes, an_access_acl_is_copied_and_one_that_cannot_be_set_fails_the_save) {
    if (auto gap = cannotHold({Holds::modes})) GTEST_SKIP() << *gap;
    writeFile(target, oldContent);
    std::string acl = accessAclBytes();
    auto aclOf = [](const char* path) {
        std::string bytes(256, '\0');
        ssize_t size = ::getxattr(path, "system.posix_acl_access", bytes.data(), bytes.size());
        bytes.resize(size < 0 ? 0 : static_cast<std::size_t>(size));
        return bytes;
    };
    if (::setxattr(target, "system.posix_acl_access", acl.data(), acl.size(), 0) != 0 ||
        aclOf(target) != acl) {
        GTEST_SKIP() << "no ACLs kept here: " << std::strerror(errno);
    }
    EXPECT_EQ(replaceTarget(), std::nullopt);
    EXPECT_EQ(aclOf(target), acl);
    EXPECT_EQ(fs::status(target).permissions(), fs::perms(0640));

    systemCalls.fsetxattr = [](int, const char*, const void*, std::size_t, int) -> int {
        errno = EIO;
        return -1;
    };
    EXPECT_EQ(replaceTarget(oldContent), Failure(EIO));
    systemCalls = SystemCalls{};
    EXPECT_EQ(readFile(target), newContent);
    EXPECT_EQ(folderEntries(), fileAndBackup);
}

TEST_F(modes, a_new_file_gets_the_default_bits_less_the_umask) {
    if (auto gap = cannotHold({Holds::modes})) GTEST_SKIP() << *gap;
    for (bool empty : {false, true}) {
        fs::remove(target);
        mode_t mask = umask(027);
        EXPECT_EQ(empty ? emptyTarget() : replaceTarget(), std::nullopt) << empty;
        umask(mask);
        EXPECT_EQ(fs::status(target).permissions(),
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read)
            << empty;
        EXPECT_EQ(readFile(target), empty ? "" : newContent) << empty;
    }
}

// The umask is read by setting it, so it must be put back: a second new file
// of the same run, and every file the process makes after it, still get the
// umask's bits.
TEST_F(modes, the_umask_stays_as_it_was_for_every_new_file_of_a_run) {
    if (auto gap = cannotHold({Holds::modes})) GTEST_SKIP() << *gap;
    mode_t mask = umask(022);
    for (int round = 0; round < 3; ++round) {
        fs::remove(target);
        EXPECT_EQ(round % 2 ? emptyTarget() : replaceTarget(), std::nullopt) << round;
        EXPECT_EQ(fs::status(target).permissions(), fs::perms(0644)) << round;
    }
    mode_t after = umask(mask);
    EXPECT_EQ(after, mode_t{022});
}

std::vector<std::pair<uid_t, gid_t>> ownersAsked;

// Where the owner cannot be kept, the group alone is asked for.
TEST_F(modes, a_refused_owner_keeps_the_group_alone) {
    if (auto gap = cannotHold({Holds::modes, Holds::owners})) GTEST_SKIP() << *gap;
    writeFile(target, oldContent);
    struct stat old {};
    ASSERT_EQ(::stat(target, &old), 0);
    ownersAsked.clear();
    systemCalls.fchown = [](int fd, uid_t owner, gid_t group) -> int {
        ownersAsked.emplace_back(owner, group);
        if (owner != static_cast<uid_t>(-1)) {
            errno = EPERM;
            return -1;
        }
        return ::fchown(fd, owner, group);
    };
    EXPECT_EQ(replaceTarget(), std::nullopt);
    EXPECT_EQ(ownersAsked, (std::vector<std::pair<uid_t, gid_t>>{
                               {old.st_uid, old.st_gid}, {static_cast<uid_t>(-1), old.st_gid}}));
}

TEST_F(modes, keeps_owner_and_group_and_takes_a_refusal_calmly) {
    if (auto gap = cannotHold({Holds::modes, Holds::owners})) GTEST_SKIP() << *gap;
    if (::geteuid() != 0) GTEST_SKIP() << "only root may give a file to another owner";
    writeFile(target, oldContent);
    ASSERT_EQ(::chown(target, 4242, 4343), 0);
    EXPECT_EQ(replaceTarget(), std::nullopt);
    struct stat status {};
    ASSERT_EQ(::stat(target, &status), 0);
    EXPECT_EQ(status.st_uid, 4242u);
    EXPECT_EQ(status.st_gid, 4343u);

    systemCalls.fchown = [](int, uid_t, gid_t) -> int {
        errno = EPERM;
        return -1;
    };
    EXPECT_EQ(replaceTarget(oldContent), std::nullopt);
    EXPECT_EQ(readFile(target), oldContent);
}

}  // namespace
