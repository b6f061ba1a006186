#pragma once
// A file where a product's data folder should be, and the words a start of
// the program finds for it (as the program's main gets them: from the claim
// of the product's one launcher, released again here).
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "launcher/product.hpp"
#include "launcher/run.hpp"
#include "launcher/single_instance.hpp"

namespace orv::test {

inline std::string file_in_place_of_data_folder(const launcher::Product& product, const std::filesystem::path& data,
                                                const std::string& content) {
    std::filesystem::create_directories(data.parent_path());
    std::ofstream(data) << content;
    launcher::InstanceClaim claim = launcher::claim_instance(launcher::make_run(product));
    for (int fd : {claim.lock_fd, claim.channel_lock_fd, claim.listen_fd})
        if (fd >= 0) ::close(fd);
    return claim.folder_problem.value_or("");
}

}  // namespace orv::test
