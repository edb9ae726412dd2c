#pragma once

// Tests run as root, for whom a folder without read permission is as readable as any other. While a
// FilePermissionsApply lives, the calling thread, and any thread it starts meanwhile, is held to file
// permissions like any user: the capabilities that let root read and search every folder are dropped from
// the thread's effective set, and restored at the end.

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

class FilePermissionsApply
{
public:
    FilePermissionsApply()
    {
        if (::geteuid() != 0) {
            m_active = true;
            return;
        }
        if (::syscall(SYS_capget, &m_header, m_saved) != 0) {
            return;
        }
        __user_cap_data_struct reduced[2] = {m_saved[0], m_saved[1]};
        reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        m_active = ::syscall(SYS_capset, &m_header, reduced) == 0;
        m_dropped = m_active;
    }

    ~FilePermissionsApply()
    {
        if (m_dropped) {
            ::syscall(SYS_capset, &m_header, m_saved);
        }
    }

    FilePermissionsApply(const FilePermissionsApply&) = delete;
    FilePermissionsApply& operator=(const FilePermissionsApply&) = delete;

    // False when permissions could not be made to apply; the test then skips.
    bool active() const { return m_active; }

private:
    __user_cap_header_struct m_header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct m_saved[2]{};
    bool m_active = false;
    bool m_dropped = false;
};
