// DFU engine placeholder
