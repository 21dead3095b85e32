/* A stand-in shared library that carries fourteen of the fifteen libusb-1.0 names the
   binding resolves (libusb_reset_device is missing), for the binding's all-or-nothing
   test. None of these is ever called. */
int libusb_init(void) { return 0; }
int libusb_get_device_list(void) { return 0; }
int libusb_get_device_descriptor(void) { return 0; }
int libusb_open(void) { return 0; }
int libusb_claim_interface(void) { return 0; }
int libusb_close(void) { return 0; }
int libusb_free_device_list(void) { return 0; }
int libusb_exit(void) { return 0; }
int libusb_kernel_driver_active(void) { return 0; }
int libusb_detach_kernel_driver(void) { return 0; }
int libusb_open_device_with_vid_pid(void) { return 0; }
int libusb_release_interface(void) { return 0; }
int libusb_control_transfer(void) { return 0; }
int libusb_set_auto_detach_kernel_driver(void) { return 0; }
