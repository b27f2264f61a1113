// Replaced by the exchange.
