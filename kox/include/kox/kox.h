/* Umbrella header: every public interface of kox_shared. */
#ifndef KOX_KOX_H
#define KOX_KOX_H

#include "kox/export.h"
#include "kox/pds.h"
#include "kox/status.h"
#include "kox/csl.h"
#include "kox/cfg.h"
#include "kox/timer.h"
#include "kox/log.h"
#include "kox/client.h"
#include "kox/session.h"
#include "kox/frame.h"
#include "kox/sock.h"
#include "kox/tls.h"
#include "kox/request.h"
#include "kox/dispatch.h"
#include "kox/alarm.h"
#include "kox/init.h"
#include "kox/login.h"
#include "kox/charset.h"
#include "kox/pds_text.h"
#include "kox/crypto.h"
#include "kox/ci.h"
#include "kox/qos.h"
#include "kox/netid.h"
#include "kox/report.h"
#include "kox/discovery.h"
#include "kox/hub.h"

#endif /* KOX_KOX_H */
