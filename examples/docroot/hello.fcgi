hello.fcgi is served by the hello process on TCP.
