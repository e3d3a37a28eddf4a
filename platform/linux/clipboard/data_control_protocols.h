/*
 * Gives the two data-control protocols one compile-time interface, so that DataControlClipboard<P>
 * can call P::listen, P::offer and the rest without knowing which one it speaks. The functions
 * forward to the generated protocol calls and keep no state. The overloads of listen and destroy
 * are chosen by the proxy's type. Both tables must offer the same names and signatures, since the
 * template is compiled against each.
 */
#pragma once
// The data-control protocols as one table each: the two are the same but for their names
// (ext_data_control_v1 is wlroots' protocol made a staging protocol of wayland-protocols),
// so one clipboard serves both through these.

#include <wayland-client.h>

#include "ext-data-control-v1-client-protocol.h"
#include "wlr-data-control-unstable-v1-client-protocol.h"

namespace parlen::platform::clipboard {

// The version bound may be 1 or 2, so the clipboard compares it with primary_since at run time.
struct WlrProtocol {
  using Manager = zwlr_data_control_manager_v1;
  using Device = zwlr_data_control_device_v1;
  using Source = zwlr_data_control_source_v1;
  using Offer = zwlr_data_control_offer_v1;
  using DeviceListener = zwlr_data_control_device_v1_listener;
  using SourceListener = zwlr_data_control_source_v1_listener;
  using OfferListener = zwlr_data_control_offer_v1_listener;
  // Passed to wl_registry_bind, so the proxy it returns must be cast to this table's Manager and
  // no other.
  static constexpr const wl_interface* manager_interface = &zwlr_data_control_manager_v1_interface;
  static constexpr uint32_t max_version = 2;  // 2: the primary selection
  // With a manager bound at version 1, writing the primary selection is refused and clearing it
  // does nothing.
  static constexpr uint32_t primary_since = 2;
  static Source* create_source(Manager* manager) {
    return zwlr_data_control_manager_v1_create_data_source(manager);
  }
  static Device* get_device(Manager* manager, wl_seat* seat) {
    return zwlr_data_control_manager_v1_get_data_device(manager, seat);
  }
  static void destroy(Manager* manager) { zwlr_data_control_manager_v1_destroy(manager); }
  static void listen(Device* device, const DeviceListener* listener, void* data) {
    zwlr_data_control_device_v1_add_listener(device, listener, data);
  }
  // A null source empties the selection; clear() relies on this.
  static void set_selection(Device* device, Source* source) {
    zwlr_data_control_device_v1_set_selection(device, source);
  }
  // Makes no version check itself: the caller must have compared the bound version with
  // primary_since.
  static void set_primary_selection(Device* device, Source* source) {
    zwlr_data_control_device_v1_set_primary_selection(device, source);
  }
  static void destroy(Device* device) { zwlr_data_control_device_v1_destroy(device); }
  // `data` comes back as the first argument of the handlers, so it must live as long as the proxy
  // can receive events.
  static void listen(Source* source, const SourceListener* listener, void* data) {
    zwlr_data_control_source_v1_add_listener(source, listener, data);
  }
  static void offer(Source* source, const char* type) { zwlr_data_control_source_v1_offer(source, type); }
  static void destroy(Source* source) { zwlr_data_control_source_v1_destroy(source); }
  static void listen(Offer* offer, const OfferListener* listener, void* data) {
    zwlr_data_control_offer_v1_add_listener(offer, listener, data);
  }
  // Only queues the request: the owner sees it after a flush. The caller still has to close its
  // own `fd`.
  static void receive(Offer* offer, const char* type, int fd) {
    zwlr_data_control_offer_v1_receive(offer, type, fd);
  }
  static void destroy(Offer* offer) { zwlr_data_control_offer_v1_destroy(offer); }
};

// Here primary_since equals the only version in use, so the primary selection is available
// whenever this protocol is.
struct ExtProtocol {
  using Manager = ext_data_control_manager_v1;
  using Device = ext_data_control_device_v1;
  using Source = ext_data_control_source_v1;
  using Offer = ext_data_control_offer_v1;
  using DeviceListener = ext_data_control_device_v1_listener;
  using SourceListener = ext_data_control_source_v1_listener;
  using OfferListener = ext_data_control_offer_v1_listener;
  static constexpr const wl_interface* manager_interface = &ext_data_control_manager_v1_interface;
  // The factory binds version 1 as a literal; a change here has to be matched there.
  static constexpr uint32_t max_version = 1;
  static constexpr uint32_t primary_since = 1;
  static Source* create_source(Manager* manager) {
    return ext_data_control_manager_v1_create_data_source(manager);
  }
  static Device* get_device(Manager* manager, wl_seat* seat) {
    return ext_data_control_manager_v1_get_data_device(manager, seat);
  }
  static void destroy(Manager* manager) { ext_data_control_manager_v1_destroy(manager); }
  static void listen(Device* device, const DeviceListener* listener, void* data) {
    ext_data_control_device_v1_add_listener(device, listener, data);
  }
  static void set_selection(Device* device, Source* source) {
    ext_data_control_device_v1_set_selection(device, source);
  }
  static void set_primary_selection(Device* device, Source* source) {
    ext_data_control_device_v1_set_primary_selection(device, source);
  }
  static void destroy(Device* device) { ext_data_control_device_v1_destroy(device); }
  static void listen(Source* source, const SourceListener* listener, void* data) {
    ext_data_control_source_v1_add_listener(source, listener, data);
  }
  static void offer(Source* source, const char* type) { ext_data_control_source_v1_offer(source, type); }
  static void destroy(Source* source) { ext_data_control_source_v1_destroy(source); }
  static void listen(Offer* offer, const OfferListener* listener, void* data) {
    ext_data_control_offer_v1_add_listener(offer, listener, data);
  }
  // The same contract as in WlrProtocol: flush afterwards, then close the caller's descriptor.
  static void receive(Offer* offer, const char* type, int fd) {
    ext_data_control_offer_v1_receive(offer, type, fd);
  }
  static void destroy(Offer* offer) { ext_data_control_offer_v1_destroy(offer); }
};

}  // namespace parlen::platform::clipboard
