/*
 * Runs one dataset download as a chain of callbacks with a single Interest outstanding at a time.
 * start sends the open-ended first Interest; onData checks a reply, appends its content and calls
 * requestSegment for the next one, while onNack may send the same Interest again. Every ending,
 * good or bad, goes through finish, which reports once. The Interest callbacks own the Fetch, so
 * it lives as long as one of them is pending.
 */
#include "ndn/mgmt/segment-fetcher.hpp"
#include "ndn/mgmt/control-parameters.hpp"

#include <memory>

namespace ndn {
namespace nfd {

namespace {

// Counted per segment, as requestSegment resets the counter: three Nacks are retried and the
// fourth ends the fetch.
constexpr int MAX_NACK_RETRIES = 3;
constexpr uint64_t CONTENT_TYPE_NACK = 3;

// shared_from_this needs an owning shared_ptr, so create this with make_shared and call start
// afterwards, not from the constructor. The Face is held by reference and must outlive the fetch.
class Fetch : public std::enable_shared_from_this<Fetch> {
public:
  Fetch(Face& face, Name prefix, time::milliseconds timeout, DatasetCallback done)
      : face_(face), prefix_(std::move(prefix)), timeout_(timeout), done_(std::move(done)) {}

  void start()
  {
    Interest first(prefix_, timeout_);
    first.setCanBePrefix(true);
    first.setMustBeFresh(true);
    express(first);
  }

private:
  void express(const Interest& interest)
  {
    auto self = shared_from_this();
    face_.expressInterest(
        interest, [self](const Interest&, const Data& d) { self->onData(d); },
        [self](const Interest& i, const lp::Nack& n) { self->onNack(i, n); },
        [self](const Interest& i) { self->finish(CLIENT_CODE_TIMEOUT, "timeout fetching " + i.getName().toUri()); });
  }

  void onData(const Data& d)
  {
    const Name& name = d.getName();
    // Tested before the name, so an error reply need not end in a segment component.
    if (d.getContentType() == CONTENT_TYPE_NACK && !haveVersion_)
      return replyError(d);
    if (name.size() == 0 || name.at(-1).type() != ndn::tlv::SegmentNameComponent)
      return finish(CLIENT_CODE_DECODING_ERROR, "reply " + name.toUri() + " does not end in a segment component");
    uint64_t seg = 0;
    if (!readNumber(name.at(-1), seg))
      return finish(CLIENT_CODE_DECODING_ERROR, "bad segment component in " + name.toUri());
    // The first reply fixes the version for the whole fetch. If it is P/v=5/seg=2, versioned_
    // becomes P/v=5, and since 2 is not the expected 0, its content is dropped and seg=0 is
    // requested.
    if (!haveVersion_) {
      versioned_ = name.getPrefix(-1);
      haveVersion_ = true;
    }
    if (seg != next_)   // only a first reply can be another segment: start over at 0
      return requestSegment(0);
    const Block& c = d.getContent();
    // Checked before the copy, so the payload never grows past the cap.
    if (result_.payload.size() + c.value_size() > MAX_DATASET_BYTES)
      return finish(CLIENT_CODE_DECODING_ERROR, "dataset larger than " + std::to_string(MAX_DATASET_BYTES) + " bytes");
    result_.payload.insert(result_.payload.end(), c.value(), c.value() + c.value_size());
    if (d.getFinalBlock()) {
      if (d.getFinalBlock()->type() != ndn::tlv::SegmentNameComponent)
        return finish(CLIENT_CODE_DECODING_ERROR, "FinalBlockId is not a segment component");
      uint64_t last = 0;
      // With a final segment of 2, replies 0 and 1 fall through to the next request and reply 2
      // completes the dataset.
      if (readNumber(*d.getFinalBlock(), last) && last <= seg)
        return finish(200, "");
    }
    requestSegment(seg + 1);
  }

  void requestSegment(uint64_t seg)
  {
    // Must be set before sending, since onData compares the reply's segment with it.
    next_ = seg;
    nackRetries_ = 0;
    Interest i(Name(versioned_).appendNumber(ndn::tlv::SegmentNameComponent, seg), timeout_);
    express(i);
  }

  void onNack(const Interest& i, const lp::Nack& n)
  {
    bool transient = n.getReason() == lp::NackReason::DUPLICATE || n.getReason() == lp::NackReason::CONGESTION;
    if (!transient || ++nackRetries_ > MAX_NACK_RETRIES)
      return finish(CLIENT_CODE_NACK, "Nack for " + i.getName().toUri());
    Interest again(i);
    // A forwarder answers a nonce it has already seen with a Duplicate Nack, so the retry needs a
    // new one.
    again.refreshNonce();
    express(again);
  }

  void replyError(const Data& d)
  {
    Block b;
    ControlResponse r;
    const Block& c = d.getContent();
    if (!Block::fromBuffer(c.value(), c.value_size(), b) || !ControlResponse::decode(b, r))
      return finish(CLIENT_CODE_DECODING_ERROR, "error reply does not decode");
    finish(r.statusCode, r.statusText);
  }

  static bool readNumber(const name::Component& c, uint64_t& out)
  {
    return ndn::tlv::readNonNegativeInteger(c.value_data(), c.value_size(), out);
  }

  void finish(uint32_t code, const std::string& text)
  {
    // Empty once a result has been reported, which makes a second call do nothing.
    if (!done_)
      return;
    result_.code = code;
    result_.text = text;
    // A failed fetch hands over no partial data.
    if (code != 200)
      result_.payload.clear();
    // Moved out and cleared before the call, so that re-entering finish from the callback cannot
    // report twice.
    DatasetCallback cb = std::move(done_);
    done_ = nullptr;
    cb(result_);
  }

  Face& face_;
  Name prefix_, versioned_;
  time::milliseconds timeout_;
  DatasetCallback done_;
  DatasetResult result_;
  bool haveVersion_ = false;
  uint64_t next_ = 0;
  int nackRetries_ = 0;
};

} // namespace

void fetchDataset(Face& face, const Name& prefix, time::milliseconds timeout, DatasetCallback done)
{
  std::make_shared<Fetch>(face, prefix, timeout, std::move(done))->start();
}

} // namespace nfd
} // namespace ndn
