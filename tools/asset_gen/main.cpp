// asset_gen: run by the build, never by the shell.
//
//   asset_gen table <root folder> <symbol> <output .cpp> <output blob> [quality]
//       compresses every file under the root into the blob and writes the table source
//   asset_gen raw <file> <symbol> <output .cpp>
//       writes a source holding the file's bytes verbatim
//
// Outputs are replaced only when their content changes, so an unchanged bundle rebuilds nothing.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "asset_gen.h"
#include "base/crypto.h"
#include "base/fs.h"

using namespace rorer_edazuri;

namespace {

bool write_if_changed(const std::filesystem::path& path, const std::string& contents) {
  auto old = base::read_file_if_exists(path);
  if (old && *old && **old == contents) return true;
  auto written = base::atomic_write(path, contents);
  if (!written) {
    std::fprintf(stderr, "asset_gen: %s\n", written.error().c_str());
    return false;
  }
  return true;
}

int run_table(int argc, char** argv) {
  if (argc < 6) return 2;
  const std::filesystem::path root = argv[2];
  const std::string symbol = argv[3];
  const std::filesystem::path source_out = argv[4];
  const std::filesystem::path blob_out = argv[5];
  const int quality = argc > 6 ? std::atoi(argv[6]) : 11;

  auto files = asset_gen::collect_files(root);
  if (!files) {
    std::fprintf(stderr, "asset_gen: %s\n", files.error().c_str());
    return 1;
  }
  auto table = asset_gen::build_table(*files, quality);
  if (!table) {
    std::fprintf(stderr, "asset_gen: %s\n", table.error().c_str());
    return 1;
  }
  const std::string source =
      asset_gen::render_table_source(*table, symbol, std::filesystem::absolute(blob_out), root.filename().string());
  return write_if_changed(blob_out, table->blob) && write_if_changed(source_out, source) ? 0 : 1;
}

int run_raw(int argc, char** argv) {
  if (argc < 5) return 2;
  const std::filesystem::path file = argv[2];
  auto bytes = base::read_file(file);
  if (!bytes) {
    std::fprintf(stderr, "asset_gen: %s\n", bytes.error().c_str());
    return 1;
  }
  const std::string source = asset_gen::render_raw_source(argv[3], std::filesystem::absolute(file), bytes->size(),
                                                          base::to_hex(base::sha256(*bytes)));
  return write_if_changed(argv[4], source) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  int rc = 2;
  if (mode == "table") rc = run_table(argc, argv);
  if (mode == "raw") rc = run_raw(argc, argv);
  if (rc == 2) {
    std::fprintf(stderr,
                 "usage: asset_gen table <root> <symbol> <out.cpp> <out.blob> [quality]\n"
                 "       asset_gen raw <file> <symbol> <out.cpp>\n");
  }
  return rc;
}
