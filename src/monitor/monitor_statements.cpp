#include "monitor/monitor_statements.h"

#include "db/alarm_statements.h"

namespace vd {

std::string MonitorBatchStatement(int64_t offset, int32_t batch) {
  return "SELECT n,ip,port,read_com,protocol,gateip,online FROM devices WHERE (online>128) and "
         "(isgroup=0) LIMIT " +
         std::to_string(offset) + ", " + std::to_string(batch) + ";";
}

int32_t OnlineCode(MonitorResult result) {
  switch (result) {
    case MonitorResult::mrOK:
      return 129;
    case MonitorResult::mrError:
      return 130;
    case MonitorResult::mrUnknown:
      break;
  }
  return 128;
}

std::vector<std::string> ApplyResultStatements(int32_t id, std::string_view host,
                                               MonitorResult result, std::string_view dt,
                                               const MonitorEscaper& escape) {
  const int32_t code = OnlineCode(result);
  const std::string ids = std::to_string(id);
  std::vector<std::string> statements;
  statements.push_back("UPDATE devices SET online=" + std::to_string(code) + " WHERE n=" + ids +
                       ";");
  const std::string h = escape(host);
  const std::string d = escape(dt);
  if (code == 130) {
    statements.push_back("update traphistory_buf set flag=7 where host=\"" + h +
                         "\" and oid=\"1.3.6.1.6.3.1.1.5.0\"  and (flag=1 or flag=9);");
    statements.push_back(
        "insert into traphistory_buf (dt, host, location, pdutype, uptime, oid, device, flag, "
        "ndevice)values (\"" +
        d + "\", \"" + h + "\", \"\", \"7\", \"\", \"1.3.6.1.6.3.1.1.5.0\", \"" + ids +
        "\", 1, -1);");
  } else if (code == 129) {
    statements.push_back(
        "update traphistory_buf set flag=((flag & 8) | 0), oid=\"1.3.6.1.6.3.1.1.5.0\" where "
        "host=\"" +
        h + "\" and oid=\"1.3.6.1.6.3.1.1.5.0\" and " + ActiveFlagCondition() + ";");
    statements.push_back(
        "insert into traphistory_buf (dt, host, location, pdutype, uptime, oid, device, flag, "
        "ndevice)values (\"" +
        d + "\", \"" + h + "\", \"\", \"7\", \"\", \"1.3.6.1.6.3.1.1.5.0.1\", \"" + ids +
        "\", 4, -1);");
  }
  return statements;
}

MonitorType MonitorTypeOfProtocol(std::string_view protocol) {
  return protocol == "Q3" ? MonitorType::mtQ3 : MonitorType::mtSNMP;
}

}  // namespace vd
