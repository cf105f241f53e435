#pragma once

// The util module's test seam: its unit tests reach what the Windows file checks decide
// inside through it, and nothing else does. The program never calls it.

#include <string>

namespace vkch::util {

struct FilesTestSeam {
    /// Where a checked ACL sits on the way to the program's file.
    enum class Place { file, folderOfFile, folderOnTheWay };
    /// Whether an object with the security descriptor sddl (in SDDL) at place lets an account
    /// other than this user, the system, the administrators and the installer change it as
    /// trustedFile counts it. Windows only.
    static bool grantsOthers(const std::wstring& sddl, Place place);
};

}  // namespace vkch::util
