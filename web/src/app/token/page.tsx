import { App } from "@/components/token-page";

export default function Page() {
  return <App />;
}
