// Complete, non-default instances of every message a method carries, so that
// a reply or request that reaches the other side unchanged is recognisable.
#ifndef TESSADON_TESTS_RPC_SAMPLES_H_
#define TESSADON_TESTS_RPC_SAMPLES_H_

#include <string>

#include "gens/devmgt.pb.h"

namespace tessadon_test {

namespace hisi = ::com::quorvel::tessadon::hisi;

void Fill(hisi::EmptyMessage* m);
void Fill(hisi::StatusResponse* m);
void Fill(hisi::UserMessage* m);
void Fill(hisi::DeviceInfoResponse* m);
void Fill(hisi::NetworkMessage* m);
void Fill(hisi::AnchorBoxMessage* m);
void Fill(hisi::ManagementServerRequest* m);
void Fill(hisi::UpgradeRequest* m);
void Fill(hisi::UpgradeResponse* m);
void Fill(hisi::RawData* m);
void Fill(hisi::DeviceAttrs* m);
void Fill(hisi::OSDMessage* m);
void Fill(hisi::AppPref* m);
void Fill(hisi::AlarmMessage* m);
void Fill(hisi::TimeRequest* m);
void Fill(hisi::WdrSwitchMessage* m);
void Fill(hisi::RotationMessage* m);
void Fill(hisi::PlateInfoRequest* m);

template <class Message>
Message Sample() {
  Message m;
  Fill(&m);
  return m;
}

template <class Message>
std::string SampleBytes() {
  return Sample<Message>().SerializeAsString();
}

}  // namespace tessadon_test

#endif  // TESSADON_TESTS_RPC_SAMPLES_H_
