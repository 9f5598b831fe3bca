// Bundles for the tests: one written out by hand, and a builder for generated ones.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bundle.hpp"

namespace zelkin::review::testing {

inline const std::string kPicture0 = "\xff\xd8" "first" "\xff\xd9";
inline const std::string kPicture2 = "\xff\xd8" "third" "\xff\xd9";

// Three pictures; the middle one left out. Fingerprints worked out separately with Python's
// hashlib.
inline const std::string kHeaderV2 =
    R"({"v":2,"zelkInId":"zk-1","linkId":"ln-1","items":[)"
    R"({"seq":0,"t":1765600000123,"screen":0,"offset":0,"length":9},)"
    R"({"seq":1,"t":1765600002123,"screen":1,"offset":9,"length":0,"leftOut":true,)"
    R"("sha256":"c46647f61963ec2734109c3446f272c7dbeeaf99a1fd32519858e0f12b9f20b1"},)"
    R"({"seq":2,"t":1765600004123,"screen":0,"offset":9,"length":9}]})";
inline const std::string kFingerprintV2 = "7f8c98b0e9ed3d1b3f9efd76013a155f3798c115f1a44b91090483e4cc3982bd";
inline const std::string kFingerprintUntimed = "2918cde03a553eda36b376cfa3c7ef107ee298d6c11f729f13564c0452b6685d";

inline std::string fileWith(const std::string& header, const std::string& data = kPicture0 + kPicture2) {
  return "ZISNAP1\n" + header + "\n" + data;
}

inline std::vector<std::uint8_t> bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

struct Record {
  std::uint64_t seq;
  std::uint64_t t;
  std::string jpeg;
  bool leftOut = false;
};

// Writes a bundle the way the laptop does: items in the given order, running offsets.
inline std::string buildBundle(const std::vector<Record>& records, bool timed) {
  nlohmann::ordered_json header;
  if (timed) header["v"] = 2;
  header["zelkInId"] = "zk";
  header["linkId"] = "ln";
  header["items"] = nlohmann::ordered_json::array();
  std::string data;
  for (const Record& r : records) {
    nlohmann::ordered_json item;
    item["seq"] = r.seq;
    item["t"] = r.t;
    item["screen"] = 0;
    item["offset"] = data.size();
    if (r.leftOut) {
      item["length"] = 0;
      item["leftOut"] = true;
      item["sha256"] = toHex(sha256(std::span(reinterpret_cast<const std::uint8_t*>(r.jpeg.data()), r.jpeg.size())));
    } else {
      item["length"] = r.jpeg.size();
      data += r.jpeg;
    }
    header["items"].push_back(item);
  }
  return fileWith(header.dump(), data);
}

}  // namespace zelkin::review::testing
