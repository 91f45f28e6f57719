#include "bench/dataport/payload.h"

#include <string>

namespace dataportbench {

std::string Base64Encode(const std::string& bytes) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i + 1 == bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string RealisticPayloadJson() {
  std::string spans;
  const long base = 1700000000000;
  for (int i = 0; i < 10; ++i) {
    if (i) spans += ',';
    std::string id = std::to_string(i + 1);
    std::string parent = i == 0 ? "" : "1";
    long st = base + i * 7;
    long et = st + 5 + i;
    bool db = i >= 2 && i <= 7;
    bool external = i == 8;
    spans += R"({"ar":false,"ex":)" + std::string(external ? "1" : "0") +
             R"(,"if":0,"ie":0,"pn":)" + (db ? "3306" : "0") + R"(,"md":)" + std::to_string(et - st) +
             R"(,"st":)" + std::to_string(st) + R"(,"et":)" + std::to_string(et) + R"(,"fn":")" +
             (db ? "PDOStatement->execute" : external ? "curl_exec" : "App\\\\Controller\\\\Checkout->handle") +
             R"(","cn":")" + (db ? "MYSQL" : external ? "http" : "PHP") + R"(","si":")" + id +
             R"(","psi":")" + parent + R"(","qs":")" +
             (db ? "SELECT o.id, o.total, c.name FROM orders o JOIN customers c ON c.id = o.customer_id WHERE o.id = ?"
                 : external ? "https://payments.internal.test/api/v2/authorize"
                            : "") +
             R"(","hn":")" + (db ? "db.internal.test:3306" : external ? "payments.internal.test" : "") +
             R"(","dn":")" + (db ? "shop" : "") + R"(","dt":{})";
    if (i == 0) {
      spans += R"(,"mst":[["index.php","main",12],["Kernel.php","handle",88],["Checkout.php","handle",41]])";
    }
    spans += "}";
  }
  std::string json =
      R"({"apm":{"data":true,"type":0,"application_info":{"instance_id":"4f1c2d3e5a6b7c8d9e0f","application_name":"shop-frontend","application_type":"php"},)"
      R"("transaction_info":{"async":0,"transaction_type":1,"dt_count":1,"httpcode":200,"bytes_in":512,"bytes_out":18432,)"
      R"("e_time":1700000000120,"thread_id":4242,"s_time":1700000000000,"cputime":35000,"memalloc":2097152,)"
      R"("http_host":"shop.internal.test","t_name":"/checkout/confirm","http_method_name":"POST","http_query_str":"step=3&cart=991",)"
      R"("trace_id":"9b2f0c4e-7a61-4d2b-9a34-5c8e1f0d2a77","session_id":"sess-1234567890","thread_name":"worker-7",)"
      R"("custom_params":{"customer_tier":["gold"]},)"
      R"("http_headers":{"Host":"shop.internal.test","User-Agent":"Mozilla/5.0 [X11; Linux x86_64]","Accept":"text/html","Cookie":"sid=abc"},)"
      R"("http_input_params":{"cart":"991","step":"3"},"bckgrnd_input_params":{}},)"
      R"("method_info":{"span_info":[)" +
      spans +
      R"(]},"app_parameters":{"sum":{"orders":[1]},"average":{"basket_value":[83.5]}},"nvm":null}})";
  return json;
}

std::string RealisticPayloadLine() { return Base64Encode(RealisticPayloadJson()) + "\n"; }

}  // namespace dataportbench
