#include "db/schema.h"

namespace vd {

const std::vector<std::string>& CreationStatements() {
  // Each statement exactly as the web application's schema expects it
  // (blanks, letter case and the double-quoted defaults included).
  static const std::vector<std::string> kStatements = {
      // devices
      R"sql(CREATE TABLE IF NOT EXISTS devices (n INTEGER PRIMARY KEY AUTO_INCREMENT NOT NULL, name NVARCHAR(50) NOT NULL, alias NVARCHAR(30) NULL, description NVARCHAR(512) NULL, ip NVARCHAR(16) NULL, port INTEGER NULL, telport INTEGER NULL, read_com NVARCHAR(20) NULL, write_com NVARCHAR(20) NULL, isgroup INTEGER NOT NULL, parentnum INTEGER NOT NULL, nmenufile INTEGER NULL, protocol NVARCHAR(10) NULL, gateip NVARCHAR(16) NULL, settings NVARCHAR(512) NULL, online INTEGER DEFAULT '0' NOT NULL,gateip2 NVARCHAR(16) NULL,mac_dev NVARCHAR(15) NULL,ser_num NVARCHAR(15) NULL,trap_en INTEGER DEFAULT 1, slots NVARCHAR(45));)sql",
      // config_run
      R"sql(CREATE TABLE IF NOT EXISTS config_run(n INTEGER PRIMARY KEY AUTO_INCREMENT NOT NULL, ip NVARCHAR(50),protocol INTEGER NOT NULL,source NVARCHAR(45), dest NVARCHAR(45), type INTEGER default 1 NOT NULL, user NVARCHAR(45), passwd NVARCHAR(45), mode NVARCHAR(15) NOT NULL, ip_last NVARCHAR(45), read_last NVARCHAR(45));)sql",
      // allowdev
      R"sql(CREATE TABLE IF NOT EXISTS allowdev (id INTEGER PRIMARY KEY AUTO_INCREMENT NOT NULL, oid NVARCHAR(50), name NVARCHAR(50) NOT NULL, host NVARCHAR(16) NOT NULL, n INTEGER NOT NULL);)sql",
      // enrg
      R"sql(CREATE TABLE IF NOT EXISTS enrg (id INTEGER PRIMARY KEY AUTO_INCREMENT NOT NULL, ip NVARCHAR(16) NULL, ip_dev NVARCHAR(10) NULL, name NVARCHAR(10) NULL, ts01 NVARCHAR(30) NULL, vs01 NVARCHAR(30) NULL, tf01 NVARCHAR(30) NULL,vf01 NVARCHAR(30) NULL, ts02 NVARCHAR(30) NULL, vs02 NVARCHAR(30) NULL, tf02 NVARCHAR(30)NULL, vf02 NVARCHAR(30) NULL,ts03 NVARCHAR(30) NULL, vs03 NVARCHAR(30) NULL, tf03 NVARCHAR(30) NULL,vf03 NVARCHAR(30) NULL, ts04 NVARCHAR(30) NULL,vs04 NVARCHAR(30) NULL,tf04 NVARCHAR(30) NULL,vf04 NVARCHAR(30) NULL, ts05 NVARCHAR(30) NULL, vs05 NVARCHAR(30) NULL, tf05 NVARCHAR(30) NULL,vf05 NVARCHAR(30) NULL,ts06 NVARCHAR(30) NULL, vs06 NVARCHAR(30) NULL, tf06 NVARCHAR(30) NULL,vf06 NVARCHAR(30) NULL,ts07 NVARCHAR(30) NULL,vs07 NVARCHAR(30) NULL, tf07 NVARCHAR(30) NULL,vf07 NVARCHAR(30) NULL,ts08 NVARCHAR(30) NULL, vs08 NVARCHAR(30) NULL, tf08 NVARCHAR(30) NULL,vf08 NVARCHAR(30) NULL,ts09 NVARCHAR(30) NULL,vs09 NVARCHAR(30) NULL,tf09 NVARCHAR(30) NULL,vf09 NVARCHAR(30) NULL,ts10 NVARCHAR(30) NULL,vs10 NVARCHAR(30) NULL, tf10 NVARCHAR(30) NULL,vf10 NVARCHAR(30) NULL,ts11 NVARCHAR(30) NULL, vs11 NVARCHAR(30) NULL, tf11 NVARCHAR(30) NULL,vf11 NVARCHAR(30) NULL,ts12 NVARCHAR(30) NULL, vs12 NVARCHAR(30) NULL, tf12 NVARCHAR(30) NULL,vf12 NVARCHAR(30) NULL);)sql",
      // port_loads
      R"sql(CREATE TABLE IF NOT EXISTS port_loads (n int(10) unsigned NOT NULL auto_increment,id int(10) unsigned NOT NULL,start_en tinyint(1) NOT NULL,date_start date default NULL,date_end date default NULL,ports int(10) unsigned default NULL,time_period int(10) unsigned default NULL,date_req datetime default NULL,startx tinyint(1) NOT NULL,filename varchar(60) default NULL,PRIMARY KEY  (n,id));)sql",
      // settings2
      R"sql(CREATE TABLE IF NOT EXISTS settings2 (n INTEGER NOT NULL PRIMARY KEY, name NVARCHAR(20) NOT NULL, value INTEGER NOT NULL,addt TEXT NULL);)sql",
      // settings
      R"sql(CREATE TABLE IF NOT EXISTS settings (dev_level INTEGER NOT NULL UNIQUE, trap_req INTEGER NOT NULL, sound_on INTEGER NOT NULL,sound_ext NVARCHAR(4) NOT NULL, topo_map NVARCHAR(50) NOT NULL, topo_w INTEGER NOT NULL, topo_h INTEGER NOT NULL, ip_dev_if NVARCHAR(20) NULL, refresh_time INTEGER NOT NULL);)sql",
      // settings3
      R"sql(CREATE TABLE IF NOT EXISTS settings3 (n INTEGER NOT NULL PRIMARY KEY, name NVARCHAR(20) NOT NULL, date TIME NOT NULL,enable INTEGER NOT NULL);)sql",
      // pinghistory
      R"sql(CREATE TABLE IF NOT EXISTS pinghistory (n INTEGER PRIMARY KEY AUTO_INCREMENT NOT NULL, ip NVARCHAR(20) NOT NULL, dt TIMESTAMP NOT NULL, dt_clear TIMESTAMP NOT NULL, state INTEGER NOT NULL);)sql",
      // traphistory_buf
      R"sql(CREATE TABLE IF NOT EXISTS traphistory_buf (n INTEGER PRIMARY KEY AUTO_INCREMENT NOT NULL, dt TIMESTAMP NULL, host NVARCHAR(16) NULL, location NVARCHAR(30) NULL, pdutype INTEGER NULL, trapid INTEGER NULL, uptime INTEGER NULL, oid NVARCHAR(50) NULL, device INTEGER DEFAULT 0 NOT NULL, params NVARCHAR(250)  NULL, flag INTEGER NULL, ndevice INTEGER DEFAULT -1 NULL,permit INTEGER DEFAULT 0 NULL);)sql",
      // users
      R"sql(CREATE TABLE IF NOT EXISTS users (login NVARCHAR(30) UNIQUE NOT NULL, password NVARCHAR(30) NULL, simpleuser INTEGER NOT NULL,ip_us VARCHAR(16) NULL,online INTEGER NOT NULL);)sql",
      // traplink
      R"sql(CREATE TABLE IF NOT EXISTS traplink (n INTEGER PRIMARY KEY AUTO_INCREMENT NOT NULL, host NVARCHAR(16) NULL, name NVARCHAR(16) NULL, permit NVARCHAR(1) NULL, numports NVARCHAR(20) NULL, Description NVARCHAR(50) NULL, id_equip NVARCHAR(10) NULL);)sql",
      // traphistory
      R"sql(CREATE TABLE IF NOT EXISTS traphistory (n INTEGER PRIMARY KEY AUTO_INCREMENT NOT NULL, dt TIMESTAMP NULL, host NVARCHAR(16) NULL, location NVARCHAR(30) NULL, pdutype INTEGER NULL, trapid INTEGER NULL, uptime INTEGER NULL, oid NVARCHAR(50) NULL, device INTEGER DEFAULT 0 NOT NULL, params NVARCHAR(250)  NULL, flag INTEGER NULL, ndevice INTEGER DEFAULT -1 NULL,permit INTEGER DEFAULT 0 NULL);)sql",
      // traplist
      R"sql(CREATE TABLE IF NOT EXISTS traplist (oid NVARCHAR(50) NULL, oid2 NVARCHAR(50) NULL, devcode INTEGER NOT NULL, descr NVARCHAR(250) NULL, descr2 NVARCHAR(250) NULL, level INTEGER NOT NULL, level2 INTEGER DEFAULT "-1" NOT NULL, param INTEGER DEFAULT "0" NOT NULL, ena INTEGER DEFAULT "1" NOT NULL, id INTEGER UNIQUE KEY NOT NULL AUTO_INCREMENT);)sql",
      // trapdevices
      R"sql(CREATE TABLE IF NOT EXISTS trapdevices (devcode INTEGER  NOT NULL PRIMARY KEY, devname NVARCHAR(50) NULL, devoid NVARCHAR(50) NULL);)sql",
  };
  return kStatements;
}

const std::vector<std::string>& CreationTables() {
  static const std::vector<std::string> kTables = {"devices", "config_run", "allowdev", "enrg", "port_loads", "settings2", "settings", "settings3", "pinghistory", "traphistory_buf", "users", "traplink", "traphistory", "traplist", "trapdevices"};
  return kTables;
}

void CreateTables(Connection& db) {
  for (const std::string& sql : CreationStatements()) db.Execute(sql);
}

}  // namespace vd
