/*
 * Turns recorded link writes back into protobuf frames: read() joins chunks and hands each
 * completed envelope to open(), whose payload frames() parses according to the envelope's type.
 * Problems are recorded as non-fatal GoogleTest failures, so a test carries on with whatever was
 * decoded.
 */
#include "fakes/phone_reader.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "ble/ble_crypto.h"
#include "wire/envelope.h"
#include "wire/link_chunks.h"

namespace nimbet::test {

PhoneEnvelope PhoneReader::open(const std::vector<uint8_t>& envelope) const {
  PhoneEnvelope out;
  out.size = envelope.size();
  if (envelope.size() < 2) {
    ADD_FAILURE() << "envelope of " << envelope.size() << " bytes";
    return out;
  }
  out.type = envelope[0];
  out.flags = envelope[1];
  // The type and flags bytes stay in the clear; the seal and the compression cover only what
  // follows them.
  std::vector<uint8_t> body(envelope.begin() + 2, envelope.end());
  if (out.flags & wire::EnvelopeFlags::kEncrypted) {
    if (!key_) {
      ADD_FAILURE() << "sealed envelope and the phone has no key";
      return out;
    }
    // Unsealing has to come before inflating, because the sealed bytes contain the compressed
    // payload.
    auto opened = ble::open_sealed(*key_, body);
    if (!opened) {
      ADD_FAILURE() << "sealed envelope does not open";
      return out;
    }
    body = std::move(*opened);
  }
  out.payload.assign(body.begin(), body.end());
  if (out.flags & wire::EnvelopeFlags::kDeflated) {
    auto inflated = wire::raw_inflate(out.payload);
    if (!inflated) {
      ADD_FAILURE() << "deflated envelope does not inflate";
      return out;
    }
    out.payload = std::move(*inflated);
  }
  return out;
}

std::vector<PhoneEnvelope> PhoneReader::read(const std::vector<platform::FakeBlePeripheral::Write>& writes) const {
  std::vector<PhoneEnvelope> out;
  // One assembler serves the whole list, since an envelope may span several writes; a trailing
  // unfinished one yields nothing.
  wire::ChunkAssembler assembler;
  for (const auto& w : writes) {
    if (auto envelope = wire::reassemble_chunk(assembler, w.bytes)) out.push_back(open(*envelope));
  }
  return out;
}

std::vector<tandri::StateFrame> PhoneReader::frames(const PhoneEnvelope& envelope) {
  std::vector<tandri::StateFrame> out;
  // Types other than 1 and 6 give an empty list without failing the test.
  if (envelope.type == 1) {
    tandri::StateFrame f;
    EXPECT_TRUE(f.ParseFromString(envelope.payload));
    out.push_back(std::move(f));
  } else if (envelope.type == 6) {
    tandri::StateBatch b;
    EXPECT_TRUE(b.ParseFromString(envelope.payload));
    for (const auto& f : b.frames()) out.push_back(f);
  }
  return out;
}

std::vector<tandri::StateFrame> PhoneReader::frames(const std::vector<PhoneEnvelope>& envelopes) {
  std::vector<tandri::StateFrame> out;
  for (const auto& e : envelopes) {
    auto f = frames(e);
    out.insert(out.end(), f.begin(), f.end());
  }
  return out;
}

}  // namespace nimbet::test
