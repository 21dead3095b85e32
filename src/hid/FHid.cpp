// HID placeholder
