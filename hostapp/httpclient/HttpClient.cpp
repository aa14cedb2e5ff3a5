// Placeholder until the library is written.
#include "httpclient/HttpClient.h"
