// Session::records, the one template of the session (included by session.hpp).
#pragma once
#include "ndn/mgmt/dataset-records.hpp"

namespace ndnctl {

template <typename Record>
bool Session::records(const std::string& name, std::vector<Record>& out)
{
  ndn::nfd::DatasetResult r = dataset(name);
  if (r.code != 200) {
    fail("fetching " + name, r.code, r.text);
    return false;
  }
  ndn::Status st = ndn::nfd::decodeRecords(r.payload, out);
  if (!st) {
    fail("decoding " + name, ndn::nfd::CLIENT_CODE_DECODING_ERROR, st.message());
    return false;
  }
  return true;
}

} // namespace ndnctl
