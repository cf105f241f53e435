/*
 * Gives the reasons for refusing a path their error codes and texts, and replaces a file whole by
 * way of a second file and a rename. The steps that touch the disk, writeFileMode and replaceFile,
 * are each platform's own; their order is set here. The target is not touched before the rename,
 * so an error in writing leaves its old content.
 */
#include "util/files.hpp"
#include "util/sys.hpp"

namespace vkch::util {

namespace {

class PathTrustCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "path-trust"; }
    std::string message(int c) const override {
        switch (static_cast<PathTrust>(c)) {
            case PathTrust::notADirectory:
                return "not a directory";
            case PathTrust::ownedByOther:
                return "owned by another user";
            case PathTrust::aLink:
                return "a symbolic link";
            case PathTrust::othersCanChangeTheWay:
                return "inside a directory other users can change";
            case PathTrust::othersLinkOnTheWay:
                return "reached through another user's link";
            case PathTrust::notARegularFile:
                return "not a regular file";
            case PathTrust::openToOthers:
                break;
        }
        // Shared by openToOthers and by a number outside the enum.
        return "open to other users";
    }
};

}  // namespace

std::error_code pathTrustError(PathTrust why) {
    // An error_code holds just a pointer to its category, and categories compare by address, so
    // one lasting object serves every call.
    static const PathTrustCategory cat;
    return {static_cast<int>(why), cat};
}

std::error_code writePrivateFile(const std::filesystem::path& file, std::string_view data) {
    auto tmp = file;
    tmp += ".tmp" + std::to_string(processId());
    std::error_code ignored;
    // Whatever lies at the temporary name (a link above all) goes, so the file is new.
    std::filesystem::remove(tmp, ignored);
    if (auto ec = writeFileMode(tmp, data, 0600)) {
        return ec;
    }
    if (auto ec = replaceFile(tmp, file)) {
        std::filesystem::remove(tmp, ignored);
        return ec;
    }
    return {};
}

}  // namespace vkch::util
