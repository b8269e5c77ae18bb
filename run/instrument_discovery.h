// Instrument discovery: finds the Ethernet-to-CAN bridge of this
// workstation's instrument, connects to it and proves the link with one read.
//
// The bridge is the one whose MAC address the workstation's CAL file holds:
// "<TargetDir>\cfg\<host name>.1", TargetDir being the instrument software's
// installation directory from the registry. Without that registry value the
// single bridge on the network is taken, and several are refused.
#pragma once

// Called once at start-up, on the main thread. true when the bridge is
// connected (for the rest of the process) and answered the link check; false
// after one message on standard output.
bool FindInstrumentBridge();
