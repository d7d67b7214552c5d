// The request type of every method of DeviceManagment, in method-index
// order, from the generated method table; the simulator's fuzz target and
// the seed writer pick methods by index.
#ifndef TESSADON_FUZZ_DEVICE_METHODS_H_
#define TESSADON_FUZZ_DEVICE_METHODS_H_

#include <cstddef>
#include <tuple>
#include <utility>

#include "gens/devmgt.methods.h"

namespace tessadon_fuzz {

namespace hisi = ::com::quorvel::tessadon::hisi;

template <typename Sequence>
struct RequestsOf;
template <std::size_t... I>
struct RequestsOf<std::index_sequence<I...>> {
  using type = std::tuple<typename hisi::DeviceManagmentMethods::At<I>::Request...>;
};

using ManagementRequests =
    RequestsOf<std::make_index_sequence<hisi::DeviceManagmentMethods::kCount>>::type;

constexpr int kManagementMethods = std::tuple_size<ManagementRequests>::value;

}  // namespace tessadon_fuzz

#endif  // TESSADON_FUZZ_DEVICE_METHODS_H_
