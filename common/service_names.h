// The names under which the three services are hosted, started and recorded
// by INSTALL; the server registers them and the monitor drives them by them.
#pragma once

namespace kovra {

inline constexpr const char* kServiceKovraSMTPName = "ServiceKovraSMTP";
inline constexpr const char* kServiceKovraSMTPDisplayName = "Courvane Ruzuveraza Receive Service";
inline constexpr const char* kServiceKovraDeliveryName = "ServiceKovraDelivery";
inline constexpr const char* kServiceKovraDeliveryDisplayName = "Courvane Ruzuveraza Delivery Service";
inline constexpr const char* kServiceKovraControlMessageName = "ServiceKovraControlMessage";
inline constexpr const char* kServiceKovraControlMessageDisplayName = "Courvane Ruzuveraza Message Service";

// Machine-store key under which INSTALL records each service (key + name).
inline constexpr const char* kServicesKey = "SYSTEM\\CurrentControlSet\\Services\\";

}  // namespace kovra
